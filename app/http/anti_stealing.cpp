#include "http/anti_stealing.h"

#include <QObject>
#include <memory>

#include <QCoroSignal>

#include "data/song.h"
#include "extensions/guarded_zone.h"
#include "http/http_utils.h"
#include "http/service_context.h"
#include "log/lr_log.h"
#include "utils/app_clock.h"
#include "utils/json_reader.h"
#include "utils/sp_util.h"

namespace {

using Json = nlohmann::ordered_json;

class Wait : public QObject {
  Q_OBJECT
 public:
  std::optional<HttpResponse> response;
  bool finished = false;
 Q_SIGNALS:
  void done();
};

QCoro::Task<> runRequest(std::shared_ptr<HttpUtils> http, std::shared_ptr<Wait> wait,
                         HttpUtils::RequestOptions o) {
  auto response = co_await http->request(QStringLiteral("play/music/v2/audioUrl"), o);
  wait->response = std::move(response);
  wait->finished = true;
  Q_EMIT wait->done();
}

}  // namespace

QHash<QString, AntiStealing::CacheItem>& AntiStealing::cacheItems() {
  static QHash<QString, CacheItem> items;
  return items;
}

int AntiStealing::cacheSize() {
  return int(cacheItems().size());
}

void AntiStealing::clearCache() {
  cacheItems().clear();
}

void AntiStealing::removeExpired(qint64 now) {
  auto& items = cacheItems();
  for (auto it = items.begin(); it != items.end();) {
    if (now - it->time >= kLifetimeMs)
      it = items.erase(it);
    else
      ++it;
  }
}

QCoro::Task<std::optional<AntiStealingResult>> AntiStealing::request(const Song& song,
                                                                     QStringList playInfo,
                                                                     Json extra, bool prefetch) {
  return request(song.id, song.name, std::move(playInfo), std::move(extra), prefetch);
}

QCoro::Task<std::optional<AntiStealingResult>> AntiStealing::request(qint64 songId,
                                                                     QString songName,
                                                                     QStringList playInfo,
                                                                     Json extra, bool prefetch) {
  const QString bitrate = playInfo.value(1);
  const QString key = QString::number(ServiceContext::userId()) + QLatin1Char('|') +
                      QString::number(songId) + QLatin1Char('-') + bitrate;
  const qint64 t0 = AppClock::nowMs();
  const QString mode = prefetch ? QStringLiteral("预取") : QStringLiteral("播放");
  const QString tag = QStringLiteral("play_plugin");
  const QString sub = QStringLiteral("antiStealing");

  auto& items = cacheItems();
  auto hit = items.constFind(key);
  if (hit != items.constEnd() && t0 - hit->time < kLifetimeMs) {
    LRLog::logInfo(tag, sub,
                   mode + QStringLiteral(" 防盗链复用 name:") + songName + QStringLiteral(" url:") +
                       simplifyUrl(hit->result.audioUrl));
    co_return hit->result;
  }

  const auto result = co_await sendHTTPRequest(songId, playInfo, std::move(extra));
  if (result && result->isSuccess()) {
    LRLog::logInfo(tag, sub,
                   mode + QStringLiteral(" 防盗链成功 name:") + songName + QStringLiteral(" url:") +
                       simplifyUrl(result->audioUrl));
    cacheItems().insert(key, CacheItem{t0, *result});
    removeExpired(t0);
    co_return result;
  }
  LRLog::logInfo(tag, sub,
                 mode + QStringLiteral(" 防盗链失败 name:") + songName + QStringLiteral(" code:") +
                     (result ? QString::number(result->code) : QStringLiteral("null")) +
                     QStringLiteral(" msg:") + (result ? result->msg : QStringLiteral("null")));
  removeExpired(t0);
  co_return result;
}

QCoro::Task<std::optional<AntiStealingResult>> AntiStealing::sendHTTPRequest(qint64 songId,
                                                                             QStringList playInfo,
                                                                             Json extra) {
  const QString format = playInfo.value(0);
  const QString bitrate = playInfo.value(1);
  Json query = Json::object();
  query["devId"] = SpUtil::getString(QStringLiteral("dev_id")).toStdString();
  query["musicId"] = songId;
  query["format"] = format.toStdString();
  query["br"] = (bitrate + QLatin1Char('k') + format).toStdString();
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) query[it.key()] = it.value();

  HttpOptions options;
  options.headers =
      Json{{"uid", ServiceContext::userId()}, {"token", ServiceContext::userToken().toStdString()}};
  auto http = std::make_shared<HttpUtils>(options);
  auto wait = std::make_shared<Wait>();
  HttpUtils::RequestOptions o;
  o.data = query;
  o.encrypt = true;

  bool timedOut = false;
  const quint64 timer = AppClock::singleShot(kWaitMs, wait.get(), [&timedOut, w = wait.get()] {
    timedOut = true;
    Q_EMIT w->done();
  });
  GuardedZone::guarded(runRequest(http, wait, o));
  if (!wait->finished) co_await qCoro(wait.get(), &Wait::done);
  if (!timedOut) AppClock::cancel(timer);
  if (!wait->finished || !wait->response) co_return std::nullopt;
  co_return AntiStealingResult::fromResponse(*wait->response);
}

#include "anti_stealing.moc"
