#pragma once

// DecodedPictures: the pictures that RoundedPicture paints, fetched, decoded
// and kept once per process.
//
// An address is fetched through the network it is given (a QML engine's,
// made by PictureNetworkFactory: http and https only, the App's TLS
// settings and its disk cache); a "qrc:" address is read from the bundled
// resources. Nothing else is opened: the image view's source rule
// (ImageLoadViewRules::resolve) passes only those two kinds. The bytes are
// decoded on the global thread pool at the size that Qt Quick's Image would
// decode for the same source size and fill mode (decodedSize()), so the
// GUI thread never decodes.
//
// Decoded pictures are kept by address and decode size in a memory cache of
// kCacheBytes (least recently used go first): the same cover on two pages
// is fetched and decoded once. A load that is still running is joined, not
// started again. Failures are logged with their address and reason and are
// not kept: the next request tries again.
//
// Thread rule: GUI thread only; the results are delivered there.

#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QUrl>
#include <functional>
#include <list>

class QNetworkAccessManager;

class DecodedPictures : public QObject {
  Q_OBJECT
 public:
  // A picture or, when image is null, why there is none.
  using Done = std::function<void(const QImage& image, const QString& error)>;

  static DecodedPictures* instance();
  static constexpr qint64 kCacheBytes = 24LL * 1024 * 1024;

  // What Image decodes a picture of natural size to for a requested size
  // (either side 0: that side follows the other) and aspect rule; an
  // invalid size for the natural size. Scalable formats (SVG) are drawn at
  // the requested size.
  enum class Aspect { Ignore, Fit, Crop };
  static QSize decodedSize(const QSize& natural, const QSize& requested, Aspect aspect,
                           bool scalable);

  // The cached picture, or a null image (nothing is started).
  QImage cached(const QUrl& url, const QSize& requested, Aspect aspect);
  // Loads the picture and calls done on the GUI thread, unless receiver was
  // deleted before. network is used for http(s) addresses only.
  void load(const QUrl& url, const QSize& requested, Aspect aspect, QNetworkAccessManager* network,
            QObject* receiver, Done done);

  // For tests: forgets every cached picture; how many decodes finished.
  void clear();
  int decodes() const { return m_decodes; }

 private:
  struct Waiter {
    QPointer<QObject> receiver;
    Done done;
  };
  struct Entry {
    QString key;
    QImage image;
  };
  static QString keyOf(const QUrl& url, const QSize& requested, Aspect aspect);
  void decode(const QString& key, QByteArray bytes, QString path, QSize requested, Aspect aspect);
  void finish(const QString& key, const QImage& image, const QString& error);
  void keep(const QString& key, const QImage& image);

  QHash<QString, QList<Waiter>> m_pending;
  std::list<Entry> m_recent;  // most recently used first
  qint64 m_bytes = 0;
  int m_decodes = 0;
};
