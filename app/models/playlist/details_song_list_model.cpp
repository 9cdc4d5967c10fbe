/*
 * Fills a DetailsSongListModel from the catalogue. Small builders name each endpoint, and the
 * static load* coroutines send the requests, parse the data through readData and hand the results
 * to setters that merge headers and song pages into songList. Every loader keeps only a weak
 * pointer across its await, so a pending request does not keep the page's model alive; an answer
 * that arrives after the model is gone is dropped. curPage and storedMusicCount follow the last
 * merged page, and pageOutcome derives from them whether another page exists.
 */
#include "models/playlist/details_song_list_model.h"

#include <QDebug>

#include "data/catalogue_log.h"
#include "models/playlist/catalogue_request.h"
#include "utils/utils.h"

namespace {

// Runs a reader over an answer's data; a reader error is a failed load.
template <typename Fn>
bool readData(const CatalogueReply& reply, const char* what, Fn fn) {
  // Absent or null data counts as a failure here. A caller that accepts missing data, such as the
  // playlist header, checks dataValue before calling.
  const JsonReader::Json* data = reply.dataValue();
  if (!data) {
    qInfo().noquote() << QStringLiteral("%1: answer without data").arg(QLatin1String(what));
    return false;
  }
  try {
    fn(*data);
    return true;
  } catch (const std::exception& e) {
    qInfo().noquote() << QStringLiteral("%1: %2").arg(QLatin1String(what),
                                                      QString::fromUtf8(e.what()));
    return false;
  }
}

// With total 250 and page size 100 the bound is 250/100 + 1 = 3, so pages 1 and 2 report More and
// page 3 reports NoMore.
PageLoad pageOutcome(int pageNum, int total, int pageSize) {
  return pageNum < total / pageSize + 1 ? PageLoad::More : PageLoad::NoMore;
}

CatalogueRequest playlistInfoRequest(const SongList& info) {
  return makeCatalogueRequest(QStringLiteral("service/playlist/info/%1").arg(info.id),
                              {queryPair("source", info.sourceType)});
}

CatalogueRequest playlistSongsRequest(const SongList& info, int pn) {
  return makeCatalogueRequest(QStringLiteral("service/playlist/%1/musicList").arg(info.id),
                              {queryPair("source", info.sourceType), queryPair("pn", pn),
                               queryPair("rn", DetailsSongListModel::kPageSize)});
}

CatalogueRequest albumRequest(const SongList& info) {
  return makeCatalogueRequest(QStringLiteral("service/album/%1").arg(info.id));
}

CatalogueRequest albumSongsRequest(const SongList& info, int pn) {
  return makeCatalogueRequest(
      QStringLiteral("service/album/music/%1").arg(info.id),
      {queryPair("pn", pn), queryPair("rn", DetailsSongListModel::kPageSize)});
}

CatalogueRequest rankingRequest(const SongList& info) {
  return makeCatalogueRequest(
      QStringLiteral("service/bang/%1/musics").arg(info.id),
      {queryPair("pn", 1), queryPair("rn", DetailsSongListModel::kPageSize)});
}

// This list is addressed by an index in the query, not by an id in the path, and it is the only
// signed request among these builders.
CatalogueRequest aiRequest(const SongList& info) {
  return makeCatalogueRequest(QStringLiteral("service/home/aiPlaylistDetail"),
                              {queryPair("index", info.id)}, true);
}

// An AI playlist answer: its header and songs, read before anything of the
// model changes.
struct AiPlaylistPage {
  QString title;
  std::optional<QString> subTitle;
  QList<SongPtr> songs;
};

// Throws JsonReader::Error when musicList is absent. A missing title becomes empty text, and a
// missing subTitle stays unset, in which case loadAiSongs leaves the description as it was.
AiPlaylistPage readAiPage(const JsonReader::Json& data, const QString& pSrc) {
  using namespace JsonReader;
  const Json& obj = requireObject(data);
  const Json* list = optArray(obj, "musicList");
  if (!list) throw Error("musicList", "missing");
  AiPlaylistPage page;
  page.title = getOr<QString>(obj, "title", {});
  page.subTitle = opt<QString>(obj, "subTitle");
  CatalogueLog::forEachRecord(*list, "musicList", QStringLiteral("detail"), [&](const Json& e) {
    page.songs.append(Song::fromJson(e, std::nullopt, pSrc));
  });
  return page;
}

}  // namespace

// Copies header fields only, and isPrivate is reset to false. A storedMusicCount below 1 is
// replaced by the number of songs in the given list; for example, a count of 0 with 12 songs gives
// 12.
void DetailsSongListModel::onSongListInfo(const SongList& l) {
  songList.id = l.id;
  songList.name = l.name;
  songList.coverImgUrl = l.coverImgUrl;
  songList.creatorId = l.creatorId;
  songList.creatorName = l.creatorName;
  songList.creatorIcon = l.creatorIcon;
  songList.description = l.description;
  songList.sourceType = l.sourceType;
  songList.type = l.type;
  songList.createTime = l.createTime;
  songList.createDate = l.createDate;
  songList.isPrivate = false;
  songList.storedMusicCount = l.storedMusicCount >= 1 ? l.storedMusicCount : int(l.songs->size());
}

void DetailsSongListModel::setSongListInfo(const SongListInfo& info) {
  songList.name = info.name;
  songList.creatorName = info.creatorName;
  songList.creatorIcon = info.creatorIcon;
  songList.creatorId = info.creatorId;
  songList.description = info.description;
  // Only the value 1 marks the list private. A missing type falls back to a plain song list.
  songList.isPrivate = info.isPrivate == 1;
  songList.type = info.type.value_or(SongListType::song);
  songList.coverImgUrl = info.pic;
}

void DetailsSongListModel::setSongListSongs(const DetailsSongListSongs& page) {
  // A page without pageNum sets curPage to 0, so the next playlist load asks for page 1 again.
  // storedMusicCount takes the service's total, not the number of songs held so far.
  curPage = page.pageNum.value_or(0);
  songList.songs->append(page.list);
  songList.storedMusicCount = page.total;
}

void DetailsSongListModel::setAlbumSongs(const AlbumSongListData& page) {
  curPage = page.pn;
  if (page.resultList) songList.songs->append(*page.resultList);
  songList.storedMusicCount = page.total;
}

void DetailsSongListModel::setRankingSongs(const RankingData& r) {
  // Returning before curPage is set keeps an empty ranking from marking page 1 as read.
  if (r.musics.isEmpty()) return;
  curPage = 1;
  songList.songs->append(r.musics);
  songList.storedMusicCount = int(r.musics.size());
  songList.description = r.pub;
  if (songList.name.isEmpty()) songList.name = r.name;
  songList.coverImgUrl = r.pic;
}

void DetailsSongListModel::setSongListValue(const SongList& list) {
  songList.songs = list.songs;
  songList.storedMusicCount = int(list.songs->size());
}

void DetailsSongListModel::clear() {
  // Empties the song sequence in place, so a list sharing that sequence through setSongListValue
  // sees it empty too.
  curPage = 0;
  songList.songs->clear();
  songList.storedMusicCount = 0;
}

// ---------------------------------------------------------------- loading

QCoro::Task<bool> DetailsSongListModel::loadPlaylistHeader(
    std::shared_ptr<DetailsSongListModel> self, SongList info) {
  std::weak_ptr<DetailsSongListModel> weak = self;
  self.reset();
  auto reply = co_await CatalogueService::get(playlistInfoRequest(info));
  auto model = weak.lock();
  if (!model || !reply) co_return false;
  if (reply->isSuccess()) {
    // These defaults come from the list the page was opened with. They are applied when the data
    // is absent or null, so a success without data resets the header to these fields, and other
    // header fields return to their defaults.
    SongListInfo header(info.creatorIcon, info.creatorName, info.id, info.name, info.sourceType);
    if (reply->dataValue() &&
        !readData(*reply, "getHeader", [&](const auto& d) { header = SongListInfo::fromJson(d); }))
      co_return false;
    model->setSongListInfo(header);
  }
  co_return true;
}

QCoro::Task<PageLoad> DetailsSongListModel::loadPlaylistSongs(
    std::shared_ptr<DetailsSongListModel> self, SongList info, QString pSrc) {
  // pn is computed before self is dropped. It is page 1 while no songs are held, so a list emptied
  // by clear() restarts from the first page.
  const int pn = self->songList.songs->isEmpty() ? 1 : self->curPage + 1;
  std::weak_ptr<DetailsSongListModel> weak = self;
  self.reset();
  auto reply = co_await CatalogueService::get(playlistSongsRequest(info, pn));
  auto model = weak.lock();
  if (!model || !reply || !reply->isSuccess()) co_return PageLoad::Failed;
  DetailsSongListSongs page;
  if (!readData(*reply, "getList", [&](const auto& d) {
        page = DetailsSongListSongs::fromJson(d, info.lSrc, pSrc, info.searchTID);
      }))
    co_return PageLoad::Failed;
  model->setSongListSongs(page);
  co_return pageOutcome(page.pageNum.value_or(0), page.total, kPageSize);
}

QCoro::Task<bool> DetailsSongListModel::loadAlbumHeader(std::shared_ptr<DetailsSongListModel> self,
                                                        SongList info) {
  std::weak_ptr<DetailsSongListModel> weak = self;
  self.reset();
  auto reply = co_await CatalogueService::get(albumRequest(info));
  auto model = weak.lock();
  if (!model || !reply || !reply->isSuccess()) co_return false;
  AlbumDetailsInfo header;
  if (!readData(*reply, "getHeader",
                [&](const auto& d) { header = AlbumDetailsInfo::fromJson(d); }) ||
      !header.albumInfo)
    co_return false;
  model->onSongListInfo(SongList::fromAlbumInfo(*header.albumInfo));
  co_return true;
}

QCoro::Task<PageLoad> DetailsSongListModel::loadAlbumSongs(
    std::shared_ptr<DetailsSongListModel> self, SongList info, QString pSrc) {
  // There is no empty-list check: pn follows curPage alone, so after clear() the next album load
  // asks for page 1.
  const int pn = self->curPage + 1;
  std::weak_ptr<DetailsSongListModel> weak = self;
  self.reset();
  auto reply = co_await CatalogueService::get(albumSongsRequest(info, pn));
  auto model = weak.lock();
  if (!model || !reply || !reply->isSuccess()) co_return PageLoad::Failed;
  AlbumSongListData page;
  if (!readData(*reply, "getList", [&](const auto& d) {
        page = AlbumSongListData::fromJson(d, pSrc, info.searchTID, info.lSrc);
      }))
    co_return PageLoad::Failed;
  model->setAlbumSongs(page);
  // The outcome is decided from the model's state after the merge, using songList.musicCount() as
  // the total, not the answer's own fields.
  co_return pageOutcome(model->curPage, model->songList.musicCount(), kPageSize);
}

QCoro::Task<PageLoad> DetailsSongListModel::loadRankingSongs(
    std::shared_ptr<DetailsSongListModel> self, SongList info, QString pSrc) {
  std::weak_ptr<DetailsSongListModel> weak = self;
  self.reset();
  auto reply = co_await CatalogueService::get(rankingRequest(info));
  auto model = weak.lock();
  if (!model || !reply || !reply->isSuccess()) co_return PageLoad::Failed;
  RankingData ranking;
  if (!readData(*reply, "getList",
                [&](const auto& d) { ranking = RankingData::songFromJson(d, pSrc); }))
    co_return PageLoad::Failed;
  model->setRankingSongs(ranking);
  // A ranking is fetched once with rn 100, so the load reports the last page even when no songs
  // came.
  co_return PageLoad::NoMore;
}

QCoro::Task<PageLoad> DetailsSongListModel::loadAiSongs(std::shared_ptr<DetailsSongListModel> self,
                                                        SongList info, QString pSrc) {
  std::weak_ptr<DetailsSongListModel> weak = self;
  self.reset();
  auto reply = co_await CatalogueService::get(aiRequest(info));
  auto model = weak.lock();
  if (!model || !reply) co_return PageLoad::Failed;
  if (!reply->isSuccess()) {
    qInfo().noquote() << QStringLiteral("getList - id:%1 - err:result.code not 200").arg(info.id);
    co_return PageLoad::Failed;
  }
  AiPlaylistPage page;
  if (!readData(*reply, "getList", [&](const auto& d) { page = readAiPage(d, pSrc); }))
    co_return PageLoad::Failed;
  // Only the id and the broken-up title come from the answer here. The rest of the header is the
  // default of a new SongList, so onSongListInfo overwrites header fields loaded before with those
  // defaults.
  SongList header(info.id, Utils::breakWord(page.title));
  header.type = SongListType::ai;
  model->onSongListInfo(header);
  if (page.subTitle) model->songList.description = *page.subTitle;
  // Songs are appended to whatever the list already held, and storedMusicCount then counts all of
  // them.
  model->songList.songs->append(page.songs);
  model->songList.storedMusicCount = int(model->songList.songs->size());
  co_return PageLoad::NoMore;
}
