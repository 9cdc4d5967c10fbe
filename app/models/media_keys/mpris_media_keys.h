#pragma once

// MprisMediaKeys: the App's media-key facility on Linux, an MPRIS 2 player
// on the session bus ("org.mpris.MediaPlayer2.lirra", object
// /org/mpris/MediaPlayer2). Desktops and tools (media keys, playerctl,
// dbus-send) call its Player methods; the four that the App acts on are
// reported as mediaKey(): PlayPause (playPause), Previous (rewind), Next
// (fastForward) and Pause (pause); Play is the play/pause key while paused
// and does nothing while playing (MPRIS lets CanPlay cover PlayPause too, so
// clients such as playerctl send PlayPause only when CanPlay is true).
// Stop, Seek, SetPosition and OpenUri answer
// org.freedesktop.DBus.Error.NotSupported. setPlaying() publishes
// PlaybackStatus ("Playing"/"Paused") and announces it with
// org.freedesktop.DBus.Properties.PropertiesChanged.
//
// When the name is taken (a second App instance) the name gets the suffix
// ".instance<pid>", as MPRIS asks. Without a session bus register() answers
// false and logs why; the App runs without media keys.
//
// Thread rule: App thread only.

#include <QDBusAbstractAdaptor>
#include <QDBusContext>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

enum class MediaKey { playPause, rewind, fastForward, pause };
QString mediaKeyName(MediaKey key);

class MprisMediaKeys : public QObject, protected QDBusContext {
  Q_OBJECT
 public:
  static constexpr const char* kServiceName = "org.mpris.MediaPlayer2.lirra";
  static constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";

  explicit MprisMediaKeys(QObject* parent = nullptr);
  ~MprisMediaKeys() override;

  bool registerOnBus();
  bool isRegistered() const { return !m_serviceName.isEmpty(); }
  QString serviceName() const { return m_serviceName; }

  bool playing() const { return m_playing; }
  void setPlaying(bool playing);

  // The adaptors' calls.
  void key(MediaKey key) { emit mediaKey(key); }
  void notSupported(const QString& method);

 Q_SIGNALS:
  void mediaKey(MediaKey key);

 private:
  QString m_serviceName;
  bool m_playing = false;
};

class MprisRootAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
  Q_PROPERTY(bool CanQuit READ canQuit)
  Q_PROPERTY(bool CanRaise READ canRaise)
  Q_PROPERTY(bool HasTrackList READ hasTrackList)
  Q_PROPERTY(QString Identity READ identity)
  Q_PROPERTY(QStringList SupportedUriSchemes READ supported)
  Q_PROPERTY(QStringList SupportedMimeTypes READ supported)
 public:
  explicit MprisRootAdaptor(MprisMediaKeys* parent) : QDBusAbstractAdaptor(parent) {}
  bool canQuit() const { return false; }
  bool canRaise() const { return false; }
  bool hasTrackList() const { return false; }
  QString identity() const { return QStringLiteral("Lirra Music"); }
  QStringList supported() const { return {}; }

 public Q_SLOTS:
  // CanRaise and CanQuit are false: MPRIS lets these do nothing.
  void Raise() {}
  void Quit() {}
};

class MprisPlayerAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
  Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
  Q_PROPERTY(double Rate READ rate)
  Q_PROPERTY(double MinimumRate READ rate)
  Q_PROPERTY(double MaximumRate READ rate)
  Q_PROPERTY(QVariantMap Metadata READ metadata)
  Q_PROPERTY(bool CanGoNext READ yes)
  Q_PROPERTY(bool CanGoPrevious READ yes)
  Q_PROPERTY(bool CanPlay READ yes)
  Q_PROPERTY(bool CanPause READ yes)
  Q_PROPERTY(bool CanSeek READ no)
  Q_PROPERTY(bool CanControl READ yes)
 public:
  explicit MprisPlayerAdaptor(MprisMediaKeys* parent)
      : QDBusAbstractAdaptor(parent), m_keys(parent) {}
  QString playbackStatus() const;
  double rate() const { return 1.0; }
  QVariantMap metadata() const { return {}; }
  bool yes() const { return true; }
  bool no() const { return false; }

 public Q_SLOTS:
  void PlayPause() { m_keys->key(MediaKey::playPause); }
  void Previous() { m_keys->key(MediaKey::rewind); }
  void Next() { m_keys->key(MediaKey::fastForward); }
  void Pause() { m_keys->key(MediaKey::pause); }
  void Play() {
    if (!m_keys->playing()) m_keys->key(MediaKey::playPause);
  }
  void Stop() { m_keys->notSupported(QStringLiteral("Stop")); }
  void Seek(qlonglong) { m_keys->notSupported(QStringLiteral("Seek")); }
  void SetPosition(const QDBusObjectPath&, qlonglong) {
    m_keys->notSupported(QStringLiteral("SetPosition"));
  }
  void OpenUri(const QString&) { m_keys->notSupported(QStringLiteral("OpenUri")); }

 private:
  MprisMediaKeys* m_keys;
};
