#include "models/playback/recommend_playlist.h"

#include <QDebug>
#include <QUrl>

#include "config/global_config.h"
#include "data/catalogue_log.h"
#include "extensions/guarded_zone.h"
#include "http/http_utils.h"
#include "models/playback/play_list_model.h"

namespace {

using Json = nlohmann::ordered_json;

// The free-listening sign is a credential: the local log keeps only its start.
QString signForLog(const QString& fsig) {
  return fsig.size() <= 6 ? QString(fsig.size(), QLatin1Char('*'))
                          : fsig.left(6) + QStringLiteral("...");
}

// The stream's extra parameters ("&k=v..." in RecommendInfo::info) as pairs,
// each value decoded once so that the request's encoder encodes it exactly
// once: a value the caller encoded arrives as it was sent, and no text of a
// value can add or change parameters of the request.
void appendInfo(Json& query, const QString& info) {
  for (const QString& part : info.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
    const qsizetype eq = part.indexOf(QLatin1Char('='));
    const QString key = eq < 0 ? part : part.left(eq);
    const QString value = eq < 0 ? QString() : part.mid(eq + 1);
    if (key.isEmpty()) continue;
    query[key.toStdString()] = QUrl::fromPercentEncoding(value.toUtf8()).toStdString();
  }
}

QString queryForLog(const Json& query) {
  return QStringLiteral("service/music/recommendList?") +
         QString::fromUtf8(HttpQuery::encode(query));
}

// Reads one page into list; answers the number of songs added. Throws
// JsonReader::Error for a body that is not the expected form.
int appendPage(SongList& list, const HttpResponse& response) {
  const Json body = JsonReader::parseObject(response.body.toStdString());
  const Json& data = JsonReader::getObject(body, "data");
  const Json& songs = JsonReader::getArray(data, "musicList");
  const QString pSrc = list.recommendInfo ? list.recommendInfo->pSrc : QStringLiteral("推荐");
  // A song that does not read is left out (logged); the rest of the page
  // stays. A page of which no song reads failed.
  QList<SongPtr> page;
  CatalogueLog::forEachRecord(
      songs, "musicList", QStringLiteral("recommend"),
      [&](const JsonReader::Json& e) { page.append(Song::fromJson(e, std::nullopt, pSrc)); });
  for (const SongPtr& s : page) {
    qInfo().noquote() << "Add recommend list: " << list.songs->size() << s->id << s->name
                      << s->artist << signForLog(s->fsig);
    list.songs->append(s);
  }
  return int(page.size());
}

// The rest of a page's song information, in the background.
void fetchRestInBackground(SongListPtr list, int first, int n, SongList::FetchCallback cb) {
  GuardedZone::guarded(
      [](SongListPtr l, int f, int count, SongList::FetchCallback c) -> QCoro::Task<> {
        auto fetch = SongList::fetchSongInfo(std::move(l), f, count, std::move(c));
        co_await fetch;
      }(std::move(list), first, n, std::move(cb)));
}

}  // namespace

RecommendPlaylist& RecommendPlaylist::getInstance() {
  static RecommendPlaylist* instance = new RecommendPlaylist();
  return *instance;
}

void RecommendPlaylist::init(PlayListModel* playListModel) {
  m_playListModel = playListModel;
  m_recommendList =
      std::make_shared<SongList>(SongListIds::kMainRecommend, QStringLiteral("推荐"), true);
  m_recommendList->recommendInfo.emplace(RecommendFrom::main);
  m_tempRecommendList =
      std::make_shared<SongList>(SongListIds::kTempRecommend, QStringLiteral("歌单"), true);
}

QCoro::Task<SongListPtr> RecommendPlaylist::checkRecommendStreamFetch(int position, QString reason,
                                                                      FetchCallback cb,
                                                                      int fetchSongInfoN) {
  if (!m_playListModel) co_return SongListPtr();
  const SongListPtr list = m_playListModel->currentList();
  if (!list || !list->isRecommendStream) co_return SongListPtr();
  const int count = int(list->songs->size());
  const int remaining = count - position;
  if (remaining >= kRefillBelow) co_return SongListPtr();

  const bool running = list->fetchState == FetchState::request;
  qInfo().noquote() << "streamFetch: " << reason << (running ? "不取：" : "取：") << list->name
                    << int(list->fetchState) << count << position << remaining;
  if (!running) {
    auto fetch = fetchRecommend(std::move(cb), list, fetchSongInfoN);
    SongListPtr got = co_await fetch;
    co_return got;
  }
  if (const auto pending = list->fetchFuture) {
    co_await pending->done.wait();
  }
  co_return SongListPtr();
}

QCoro::Task<SongListPtr> RecommendPlaylist::fetchRecommend(FetchCallback cb, SongListPtr list,
                                                           int fetchSongInfoN) {
  int scroll = 0;
  if (list->recommendInfo) scroll = ++list->recommendInfo->scrollNum;

  Json query = Json::object();
  query["fg"] = GlobalConfig::isAppForeground() ? "true" : "false";
  query["lock"] = 0;
  query["lastColdStartTime"] = lrStartTime();
  query["scrollNum"] = scroll;
  query["resourceId"] = list->initialSongId;
  query["recoMode"] = "normal";
  query["source"] = list->recommendInfo ? int(list->recommendInfo->recommendFrom) : 0;
  query["sourceId"] = 0;
  if (list->recommendInfo) appendInfo(query, list->recommendInfo->info);
  if (list == m_recommendList) {
    list->totalNum += 1;
    query["totalNum"] = list->totalNum;
  }

  int newSongs = 0;
  const int oldLength = int(list->songs->size());
  list->fetchState = FetchState::request;
  const auto pending = std::make_shared<RecommendFetch>();
  list->fetchFuture = pending;
  qInfo().noquote() << "fetch url = " << queryForLog(query);

  HttpRequestOptions options;
  options.queryParameters = query;
  options.encrypt = true;
  std::optional<HttpResponse> response;
  {
    HttpUtils http;
    auto request = http.request(QStringLiteral("service/music/recommendList"), options);
    response = co_await request;
  }
  if (response && response->statusCode == 200) {
    // The envelope's code is not looked at: a page is whatever musicList holds.
    try {
      newSongs = appendPage(*list, *response);
      list->fetchState = FetchState::finish;
    } catch (const std::exception& e) {
      qInfo().noquote() << "fetchRecommend: " << e.what();
      list->fetchState = FetchState::failed;
    }
  } else {
    list->fetchState = FetchState::failed;
  }

  list->fetchFuture.reset();
  pending->done.open();
  qInfo().noquote() << "PlayListModel.notifyChange .....";
  Q_EMIT changed();
  if (cb) cb(*list, oldLength);

  auto first = SongList::fetchSongInfo(list, oldLength, fetchSongInfoN, cb);
  co_await first;
  if (newSongs > fetchSongInfoN)
    fetchRestInBackground(list, oldLength + fetchSongInfoN, newSongs - fetchSongInfoN, cb);
  co_return list;
}

void RecommendPlaylist::playTempRecommendSongList(const SongList& list) {
  if (list.songs->isEmpty() || !m_playListModel) return;
  const SongListPtr temp = m_tempRecommendList;
  m_playListModel->clearSongList(temp);
  temp->songs->append(*list.songs);
  temp->name = list.name;
  temp->playPos = list.playPos;
  temp->recommendInfo = list.recommendInfo;
  if (const auto& play = m_playListModel->queue().playerHooks().play) play(temp, 0);
  Q_EMIT changed();
}
