#include "http/picture_network.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QNetworkRequest>

#include "http/http_utils.h"
#include "http/service_context.h"
#include "utils/debug_print.h"
#include "utils/file_util.h"

namespace {

class PictureNetworkAccess : public QNetworkAccessManager {
 public:
  PictureNetworkAccess(const QSslConfiguration& tls, const QNetworkProxy& proxy, QObject* parent)
      : QNetworkAccessManager(parent), m_tls(tls) {
    setProxy(proxy);
  }

 protected:
  QNetworkReply* createRequest(Operation op, const QNetworkRequest& request,
                               QIODevice* data) override {
    if (op != GetOperation || !PictureNetworkFactory::allowed(request.url())) {
      lrLogWarn(
          QStringLiteral("picture"), QStringLiteral("refused"),
          QStringLiteral("not an http(s) picture address: ") + request.url().toString().left(200));
      // An address no backend serves: the view gets an error reply.
      QNetworkRequest refused(request);
      refused.setUrl(QUrl(QStringLiteral("refused:picture")));
      return QNetworkAccessManager::createRequest(GetOperation, refused, nullptr);
    }
    QNetworkRequest fetch(request);
    fetch.setSslConfiguration(m_tls);
    fetch.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
    return QNetworkAccessManager::createRequest(op, fetch, data);
  }

 private:
  QSslConfiguration m_tls;
};

QNetworkProxy proxyOf(const QString& rule) {
  QNetworkAccessManager probe;
  HttpUtils::applyProxyRule(probe, rule);
  return probe.proxy();
}

}  // namespace

PictureNetworkFactory::PictureNetworkFactory()
    : m_tls(HttpUtils::tlsConfiguration()),
      m_proxy(proxyOf(ServiceContext::proxyRule())),
      m_cacheFolder(diskCacheFolder()) {}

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
  if (!folder.exists()) return true;
  if (folder.removeRecursively()) return true;
  lrLogWarn(QStringLiteral("picture"), QStringLiteral("clearDiskCache"),
            QStringLiteral("could not delete every cached picture in ") + folder.path());
  return false;
}

bool PictureNetworkFactory::allowed(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
         !url.host().isEmpty();
}
