#include "widget/decoded_pictures.h"

#include <QBuffer>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThreadPool>
#include <cmath>
#include <memory>

#include "utils/debug_print.h"

DecodedPictures* DecodedPictures::instance() {
  static DecodedPictures pictures;
  return &pictures;
}

// Qt Quick's rule for Image.sourceSize (QQuickImageProviderOptions), so that
// a cover decodes to the same pixels under either scene backend.
QSize DecodedPictures::decodedSize(const QSize& natural, const QSize& requested, Aspect aspect,
                                   bool scalable) {
  const bool none = requested.width() <= 0 && requested.height() <= 0;
  if ((none && !scalable) || natural.isEmpty()) return {};
  if (none) return natural;
  const bool keepAspect = aspect != Aspect::Ignore;
  if (!keepAspect && scalable && !requested.isEmpty()) return requested;
  double ratio = 0;
  if (requested.width() > 0 && (keepAspect || scalable || requested.width() < natural.width()))
    ratio = double(requested.width()) / natural.width();
  if (requested.height() > 0 && (keepAspect || scalable || requested.height() < natural.height())) {
    const double byHeight = double(requested.height()) / natural.height();
    if (ratio == 0 || (aspect == Aspect::Crop ? byHeight > ratio : byHeight < ratio))
      ratio = byHeight;
  }
  if (ratio <= 0) return {};
  return QSize(int(std::lround(natural.width() * ratio)),
               int(std::lround(natural.height() * ratio)));
}

QString DecodedPictures::keyOf(const QUrl& url, const QSize& requested, Aspect aspect) {
  // Without a size asked for, the aspect rule changes nothing.
  if (requested.width() <= 0 && requested.height() <= 0) aspect = Aspect::Ignore;
  return QStringLiteral("%1x%2/%3 %4")
      .arg(requested.width())
      .arg(requested.height())
      .arg(int(aspect))
      .arg(url.toString());
}

QImage DecodedPictures::cached(const QUrl& url, const QSize& requested, Aspect aspect) {
  const QString key = keyOf(url, requested, aspect);
  for (auto it = m_recent.begin(); it != m_recent.end(); ++it) {
    if (it->key != key) continue;
    m_recent.splice(m_recent.begin(), m_recent, it);
    return m_recent.front().image;
  }
  return {};
}

void DecodedPictures::load(const QUrl& url, const QSize& requested, Aspect aspect,
                           QNetworkAccessManager* network, QObject* receiver, Done done) {
  const QString key = keyOf(url, requested, aspect);
  QList<Waiter>& waiters = m_pending[key];
  const bool running = !waiters.isEmpty();
  waiters.append({receiver, std::move(done)});
  if (running) return;
  if (url.scheme() == QLatin1String("qrc")) {
    decode(key, {}, QLatin1Char(':') + url.path(), requested, aspect);
    return;
  }
  if (!network) {
    finish(key, {}, QStringLiteral("no network to fetch it with"));
    return;
  }
  QNetworkReply* reply = network->get(QNetworkRequest(url));
  // A reply ends without finished() when its network (the engine's) goes
  // first: its waiters are told then.
  auto answered = std::make_shared<bool>(false);
  connect(reply, &QNetworkReply::finished, this, [=, this] {
    *answered = true;
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      finish(key, {},
             status ? QStringLiteral("HTTP %1: %2").arg(status).arg(reply->errorString())
                    : reply->errorString());
      return;
    }
    decode(key, reply->readAll(), {}, requested, aspect);
  });
  connect(reply, &QObject::destroyed, this, [=, this] {
    if (!*answered) finish(key, {}, QStringLiteral("the network was closed before it answered"));
  });
}

void DecodedPictures::decode(const QString& key, QByteArray bytes, QString path, QSize requested,
                             Aspect aspect) {
  QThreadPool::globalInstance()->start(
      [this, key, bytes = std::move(bytes), path = std::move(path), requested, aspect]() mutable {
        QBuffer buffer(&bytes);
        QImageReader reader;
        if (path.isEmpty()) {
          buffer.open(QIODevice::ReadOnly);
          reader.setDevice(&buffer);
        } else {
          reader.setFileName(path);
        }
        const QByteArray format = reader.format();
        const bool scalable = format == "svg" || format == "svgz";
        const QSize size = decodedSize(reader.size(), requested, aspect, scalable);
        if (size.isValid()) reader.setScaledSize(size);
        QImage image = reader.read();
        const QString error = image.isNull() ? reader.errorString() : QString();
        if (!image.isNull()) image.convertTo(QImage::Format_ARGB32_Premultiplied);
        QMetaObject::invokeMethod(
            this, [this, key, image, error] { finish(key, image, error); }, Qt::QueuedConnection);
      });
}

void DecodedPictures::finish(const QString& key, const QImage& image, const QString& error) {
  const QList<Waiter> waiters = m_pending.take(key);
  if (image.isNull()) {
    // The key ends with the address; its query (a CDN's signature) stays
    // out of the log.
    const QString address = key.section(QLatin1Char(' '), 1);
    lrLogWarn(QStringLiteral("picture"), QStringLiteral("load"),
              QStringLiteral("%1 (%2): %3")
                  .arg(QUrl(address).toString(QUrl::RemoveQuery).left(200),
                       key.section(QLatin1Char(' '), 0, 0), error));
  } else {
    ++m_decodes;
    keep(key, image);
  }
  for (const Waiter& w : waiters)
    if (w.receiver) w.done(image, error);
}

void DecodedPictures::keep(const QString& key, const QImage& image) {
  m_recent.push_front({key, image});
  m_bytes += image.sizeInBytes();
  while (m_bytes > kCacheBytes && m_recent.size() > 1) {
    m_bytes -= m_recent.back().image.sizeInBytes();
    m_recent.pop_back();
  }
}

void DecodedPictures::clear() {
  m_recent.clear();
  m_bytes = 0;
}
