/*
 * Gives each Qt Quick engine its own network access manager that fetches pictures only by GET over
 * http or https, with the factory's TLS configuration and proxy, and a disk cache in one shared
 * folder. createRequest is the single gate: it answers a refused or lately failed address with a
 * PictureErrorReply before any network work, and otherwise forces PreferCache and records how the
 * reply ended. The failure table is one static guarded by a mutex, because every manager of every
 * engine reads and writes it from Qt Quick's loader threads.
 */
#include "http/picture_network.h"

#include <QDir>
#include <QHash>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <chrono>

#include "http/http_utils.h"
#include "http/service_context.h"
#include "utils/debug_print.h"
#include "utils/file_util.h"

namespace {

// Addresses whose fetch failed lately, with the moment (steady clock, ms):
// shared by every engine's network; Qt Quick's loader threads use it.
struct Failures {
  QMutex mutex;
  QHash<QString, qint64> at;
};

Failures& failures() {
  // A function-local static is built once, and its construction is thread-safe under C++11, so the
  // first loader threads to arrive cannot race to create it.
  static Failures f;
  return f;
}

// A steady clock, so a change of the wall clock can neither stretch nor cut short the failure
// window.
qint64 steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A stale entry is erased only here, when its address is asked for again, or by forgetFailures.
// With a failure at 1000 ms, a request at 300999 ms (299999 ms later) is refused; one at 301000 ms
// erases the entry and fetches.
bool failedLately(const QString& url) {
  Failures& f = failures();
  QMutexLocker lock(&f.mutex);
  const auto it = f.at.constFind(url);
  if (it == f.at.constEnd()) return false;
  if (steadyMs() - *it < PictureNetworkFactory::kFailureMemoryMs) return true;
  f.at.erase(it);
  return false;
}

void noteOutcome(const QString& url, QNetworkReply::NetworkError error) {
  // A fetch the view gave up (a new source, the view gone) says nothing.
  if (error == QNetworkReply::OperationCanceledError) return;
  Failures& f = failures();
  QMutexLocker lock(&f.mutex);
  // A success forgets an earlier failure; a new failure re-stamps the time, so the window starts
  // again from the latest failure.
  if (error == QNetworkReply::NoError)
    f.at.remove(url);
  else
    f.at.insert(url, steadyMs());
}

// The answer to a picture that is not fetched: an error that names the
// address (without its query) and why, finished on the next turn of the
// loop as a network reply would be.
class PictureErrorReply : public QNetworkReply {
 public:
  PictureErrorReply(const QNetworkRequest& request, NetworkError code, const QString& why,
                    QObject* parent)
      : QNetworkReply(parent) {
    // The request, URL and operation are set so code that inspects the reply sees the address it
    // asked for.
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::GetOperation);
    // Opened so reads are allowed; readData always returns -1, because an error reply has no body.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    // The query is dropped and the text is cut at 200 characters, so a long or tokened query never
    // appears in the logged message.
    setError(code,
             request.url().toString(QUrl::RemoveQuery).left(200) + QStringLiteral(": ") + why);
    // The reply is marked finished at once, but its signals are queued: emitting them in the
    // constructor would reach nobody, since the caller can only connect after createRequest
    // returns.
    setFinished(true);
    QMetaObject::invokeMethod(
        this,
        [this] {
          emit errorOccurred(error());
          emit finished();
        },
        Qt::QueuedConnection);
  }
  void abort() override {}
  qint64 bytesAvailable() const override { return 0; }

 protected:
  qint64 readData(char*, qint64) override { return -1; }
};

class PictureNetworkAccess : public QNetworkAccessManager {
 public:
  PictureNetworkAccess(const QSslConfiguration& tls, const QNetworkProxy& proxy, QObject* parent)
      : QNetworkAccessManager(parent), m_tls(tls) {
    setProxy(proxy);
  }

 protected:
  QNetworkReply* createRequest(Operation op, const QNetworkRequest& request,
                               QIODevice* data) override {
    // The view that asked logs the failure it shows (one line each): the
    // engine's warning for an Image, DecodedPictures' line for a
    // RoundedPicture.
    if (op != GetOperation || !PictureNetworkFactory::allowed(request.url()))
      return new PictureErrorReply(request, QNetworkReply::ProtocolUnknownError,
                                   QStringLiteral("not an http(s) picture address, refused"), this);
    // The failure key is the full URL including its query, so the same path with another query
    // counts as a separate address.
    const QString url = request.url().toString();
    if (failedLately(url))
      return new PictureErrorReply(
          request, QNetworkReply::ContentNotFoundError,
          QStringLiteral("failed a moment ago, not fetched again for a while"), this);
    // A copy, because the request is const; the factory's TLS settings replace any that the caller
    // set.
    QNetworkRequest fetch(request);
    fetch.setSslConfiguration(m_tls);
    fetch.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
    QNetworkReply* reply = QNetworkAccessManager::createRequest(op, fetch, data);
    // The reply itself is the connection's context, so the lambda dies with the reply; the URL is
    // captured by value.
    connect(reply, &QNetworkReply::finished, reply,
            [reply, url] { noteOutcome(url, reply->error()); });
    return reply;
  }

 private:
  QSslConfiguration m_tls;
};

// A throwaway manager only lets applyProxyRule work out the proxy, which is copied out before the
// probe is destroyed.
QNetworkProxy proxyOf(const QString& rule) {
  QNetworkAccessManager probe;
  HttpUtils::applyProxyRule(probe, rule);
  return probe.proxy();
}

}  // namespace

// TLS, proxy and folder are read once here, so a later change of the proxy rule reaches no manager
// this factory creates.
PictureNetworkFactory::PictureNetworkFactory()
    : m_tls(HttpUtils::tlsConfiguration()),
      m_proxy(proxyOf(ServiceContext::proxyRule())),
      m_cacheFolder(diskCacheFolder()) {}

// Each call builds a new manager and a new cache object, all pointing at one folder; the cache is
// a child of the network, and the network belongs to the parent Qt Quick passes in.
QNetworkAccessManager* PictureNetworkFactory::create(QObject* parent) {
  auto* network = new PictureNetworkAccess(m_tls, m_proxy, parent);
  auto* cache = new QNetworkDiskCache(network);
  cache->setCacheDirectory(m_cacheFolder);
  cache->setMaximumCacheSize(kDiskCacheBytes);
  network->setCache(cache);
  return network;
}

QString PictureNetworkFactory::diskCacheFolder() {
  return FileUtil::appCacheDirectory() + QStringLiteral("/cache/pictures");
}

bool PictureNetworkFactory::clearDiskCache() {
  QDir folder(diskCacheFolder());
  // A folder that is missing counts as cleared.
  if (!folder.exists()) return true;
  if (folder.removeRecursively()) return true;
  lrLogWarn(QStringLiteral("picture"), QStringLiteral("clearDiskCache"),
            QStringLiteral("could not delete every cached picture in ") + folder.path());
  return false;
}

// The scheme is compared in lower case, so "HTTPS:" is accepted; an address with an empty host is
// refused.
bool PictureNetworkFactory::allowed(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
         !url.host().isEmpty();
}

void PictureNetworkFactory::forgetFailures() {
  Failures& f = failures();
  QMutexLocker lock(&f.mutex);
  f.at.clear();
}
