#pragma once

// The network of the views' pictures. Qt Quick's Image fetches a remote
// picture through its engine's QNetworkAccessManager; the start-up gives
// every App engine this factory, so that a picture is fetched as the App
// fetches: GET over http or https only, with the App's TLS settings (the
// system roots plus the configured CA, HttpUtils::tlsConfiguration()) and
// its proxy rule. Any other address that reaches the network layer ("data:",
// "file:", "qrc:", "ftp:", ...) is refused with an error reply.
//
// The views pass service addresses through the image view's source rule
// (ImageLoadViewRules::resolve, commonWidget.imageSource) first: Qt Quick
// reads "file:" and "qrc:" addresses itself, without the network layer, so
// the rule is what keeps local files out; this factory is the second wall
// and the one that makes covers trust the configured CA.
//
// Disk cache: every network of the factory keeps the pictures it fetched in
// one folder, "pictures" under the App's cache base (diskCacheFolder()),
// bounded by kDiskCacheBytes (the oldest entries go first). A picture
// address names one picture, so a cached copy is used whatever its age
// (PreferCache); an error answer is not kept, nor a picture that its server
// forbids storing ("no-store", "no-cache"). The folder
// outlives the engines: a picture fetched once loads from disk after a
// restart. clearDiskCache() (the settings page's cache clearing) deletes it;
// the caches of live engines then miss and fetch again.
//
// Failures: a picture whose fetch failed (a transfer error or an error
// status) is not fetched again for kFailureMemoryMs: a view asking for it
// meanwhile gets an error reply at once, whose text says so.
//
// Logging: the network logs no failure itself. The view that asked logs
// the failure it shows, once: an Image's warning, which its engine prints
// (and does not hand on as an error of the program), or DecodedPictures'
// line for a RoundedPicture. The error replies of refused and lately failed
// addresses name the address (without its query) and why.
//
// Thread rule: construct on the App thread (it reads the settings then);
// Qt Quick calls create() from its loader threads.

#include <QNetworkProxy>
#include <QQmlNetworkAccessManagerFactory>
#include <QSslConfiguration>
#include <QUrl>

class PictureNetworkFactory : public QQmlNetworkAccessManagerFactory {
 public:
  PictureNetworkFactory();
  QNetworkAccessManager* create(QObject* parent) override;

  static constexpr qint64 kDiskCacheBytes = 200LL * 1024 * 1024;
  // <XDG cache>/<App>/cache/pictures.
  static QString diskCacheFolder();
  // Deletes every cached picture; false (and logged) when some could not be.
  static bool clearDiskCache();

  // Whether a picture may be fetched from url: http or https with a host.
  static bool allowed(const QUrl& url);
  static constexpr qint64 kFailureMemoryMs = 5 * 60 * 1000;
  // Forgets the failures (tests: the memory's time has passed).
  static void forgetFailures();

 private:
  QSslConfiguration m_tls;
  QNetworkProxy m_proxy;
  QString m_cacheFolder;
};
