/*
 * Exposes the App as an MPRIS player on the session bus. The constructor attaches the root and
 * player adaptors, registerOnBus exports them and claims a bus name, and incoming Player calls
 * reach mediaKey through key(). setPlaying stores the state that the adaptor's PlaybackStatus
 * reads, and announces changes once registered. The destructor releases the object and the name
 * only after a successful registration.
 */
#include "models/media_keys/mpris_media_keys.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include "utils/debug_print.h"

// The final empty string covers a value outside the four enumerators.
QString mediaKeyName(MediaKey key) {
  switch (key) {
    case MediaKey::playPause:
      return QStringLiteral("playPause");
    case MediaKey::rewind:
      return QStringLiteral("rewind");
    case MediaKey::fastForward:
      return QStringLiteral("fastForward");
    case MediaKey::pause:
      return QStringLiteral("pause");
  }
  return QString();
}

MprisMediaKeys::MprisMediaKeys(QObject* parent) : QObject(parent) {
  // The adaptors are children of this object, and registerOnBus exports them with it through
  // ExportAdaptors.
  new MprisRootAdaptor(this);
  new MprisPlayerAdaptor(this);
}

MprisMediaKeys::~MprisMediaKeys() {
  if (!isRegistered()) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  bus.unregisterObject(QString::fromLatin1(kObjectPath));
  bus.unregisterService(m_serviceName);
}

bool MprisMediaKeys::registerOnBus() {
  if (isRegistered()) return true;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    qWarning().noquote() << "media keys: no session bus:" << bus.lastError().message();
    return false;
  }
  if (!bus.registerObject(QString::fromLatin1(kObjectPath), this,
                          QDBusConnection::ExportAdaptors)) {
    qWarning().noquote() << "media keys: cannot export the MPRIS object:"
                         << bus.lastError().message();
    return false;
  }
  QString name = QString::fromLatin1(kServiceName);
  // When another process owns the plain name, a pid suffix is tried, so pid 4711 gives
  // "org.mpris.MediaPlayer2.lirra.instance4711"; if that fails too, the object export is undone.
  if (!bus.registerService(name)) {
    name += QStringLiteral(".instance") + QString::number(QCoreApplication::applicationPid());
    if (!bus.registerService(name)) {
      qWarning().noquote() << "media keys: cannot own" << name << ":" << bus.lastError().message();
      bus.unregisterObject(QString::fromLatin1(kObjectPath));
      return false;
    }
  }
  // The name is stored last and marks success, since isRegistered only tests that it is non-empty.
  m_serviceName = name;
  return true;
}

void MprisMediaKeys::setPlaying(bool playing) {
  // The state is stored even while unregistered, so PlaybackStatus reports it once the bus is up;
  // an unchanged state sends nothing.
  if (m_playing == playing) return;
  m_playing = playing;
  if (!isRegistered()) return;
  QDBusMessage signal = QDBusMessage::createSignal(
      QString::fromLatin1(kObjectPath), QStringLiteral("org.freedesktop.DBus.Properties"),
      QStringLiteral("PropertiesChanged"));
  // The arguments are the interface name, the map of changed properties and an empty list of
  // invalidated ones.
  signal << QStringLiteral("org.mpris.MediaPlayer2.Player")
         << QVariantMap{{QStringLiteral("PlaybackStatus"),
                         playing ? QStringLiteral("Playing") : QStringLiteral("Paused")}}
         << QStringList();
  if (!QDBusConnection::sessionBus().send(signal))
    qWarning().noquote() << "media keys: cannot announce the playing state";
}

void MprisMediaKeys::notSupported(const QString& method) {
  debugPrint(QStringLiteral("MediaKey not supported: ") + method);
  // The error reply is sent only for a call that came over D-Bus; a direct call only logs.
  if (calledFromDBus())
    sendErrorReply(QStringLiteral("org.freedesktop.DBus.Error.NotSupported"),
                   method + QStringLiteral(" is not supported by Lirra Music"));
}

QString MprisPlayerAdaptor::playbackStatus() const {
  return m_keys->playing() ? QStringLiteral("Playing") : QStringLiteral("Paused");
}
