/*
 * Loads an artist page through three independent requests: the header, the paged songs and the
 * paged albums. Each answer is parsed from the catalogue envelope and stored through the setters.
 * Pages merge into one stored list whose pn records the last page read, and nextSongPage and
 * nextAlbumPage derive the next request from it. A QPointer guards the model across each await, so
 * an answer that arrives after the model is destroyed is dropped. Parse errors are logged and
 * reported as failures, not thrown.
 */
#include "models/playlist/details_artist_model.h"

#include <QDebug>
#include <QPointer>
#include <stdexcept>

#include "models/playlist/catalogue_request.h"

namespace {

CatalogueRequest artistRequest(qint64 id) {
  return makeCatalogueRequest(QStringLiteral("service/artist/%1").arg(id));
}

CatalogueRequest artistSongsRequest(qint64 id, int pn) {
  return makeCatalogueRequest(QStringLiteral("service/artist/music/%1").arg(id),
                              {queryPair("artistId", id), queryPair("pn", pn),
                               queryPair("rn", DetailsArtistModel::kPageSize)});
}

CatalogueRequest artistAlbumsRequest(qint64 id, int pn) {
  return makeCatalogueRequest(
      QStringLiteral("service/artist/album/%1").arg(id),
      {queryPair("pn", pn), queryPair("rn", DetailsArtistModel::kPageSize)});
}

}  // namespace

DetailsArtistModel::DetailsArtistModel(qint64 id, QString searchTID, QObject* parent)
    : QObject(parent), m_id(id), m_searchTID(std::move(searchTID)) {}

// The trace id is stamped here, so a header stored through this setter carries the model's search
// trace id whatever the parse produced.
void DetailsArtistModel::setArtistInfo(DetailsArtistInfo info) {
  if (info.artistInfo) info.artistInfo->tid = m_searchTID;
  m_artistInfo = std::move(info);
}

void DetailsArtistModel::setArtistSongList(const DetailsArtistSongs& page) {
  if (!m_artistSongList) {
    m_artistSongList = page;
    return;
  }
  // Reached only when a list is already stored. Both item lists must exist to append, and the
  // stored page keeps its other fields while only pn advances.
  if (!m_artistSongList->resultList || !page.resultList)
    throw std::logic_error("artistSongList: a page without resultList");
  m_artistSongList->pn = page.pn;
  m_artistSongList->resultList->append(*page.resultList);
}

void DetailsArtistModel::setArtistAlbumList(const AlbumListData& page) {
  if (!m_artistAlbumList) {
    m_artistAlbumList = page;
    return;
  }
  if (!m_artistAlbumList->resultList || !page.resultList)
    throw std::logic_error("artistAlbumList: a page without resultList");
  m_artistAlbumList->pn = page.pn;
  m_artistAlbumList->resultList->append(*page.resultList);
}

int DetailsArtistModel::nextSongPage() const {
  return (m_artistSongList ? m_artistSongList->pn : 0) + 1;
}

int DetailsArtistModel::nextAlbumPage() const {
  // Album pn is optional in the data, so a stored page without one counts as page 0 and the next
  // request asks for page 1.
  return (m_artistAlbumList ? m_artistAlbumList->pn.value_or(0) : 0) + 1;
}

QCoro::Task<bool> DetailsArtistModel::loadHeader() {
  QPointer<DetailsArtistModel> guard(this);
  auto reply = co_await CatalogueService::get(artistRequest(m_id));
  if (!guard || !reply) co_return false;
  if (!reply->isSuccess()) co_return true;
  try {
    const JsonReader::Json* data = reply->dataValue();
    // A success whose data is absent or null is treated as a bad header and fails.
    if (!data) co_return false;
    setArtistInfo(DetailsArtistInfo::fromJson(*data));
  } catch (const std::exception& e) {
    qInfo().noquote()
        << QStringLiteral("getHeader - id:%1 - err:%2").arg(m_id).arg(QString::fromUtf8(e.what()));
    co_return false;
  }
  co_return true;
}

QCoro::Task<PageLoad> DetailsArtistModel::loadSongs(int pn, QString pSrc) {
  QPointer<DetailsArtistModel> guard(this);
  auto reply = co_await CatalogueService::get(artistSongsRequest(m_id, pn));
  if (!guard || !reply || !reply->isSuccess()) co_return PageLoad::Failed;
  const JsonReader::Json* data = reply->dataValue();
  // Empty data ends paging without touching the stored list.
  if (!data || data->empty()) co_return PageLoad::NoMore;
  try {
    DetailsArtistSongs page = DetailsArtistSongs::fromJson(*data, pSrc, m_searchTID);
    // Page 1 starts the list again (a retry after a partly failed first
    // load): appending it would show its songs twice.
    if (pn <= 1) m_artistSongList.reset();
    setArtistSongList(page);
    // This uses integer division. With total 45 the bound is 45/20 + 1 = 3, so pages 1 and 2
    // report More and page 3 reports NoMore. With total 40 the bound is also 3, so page 2 still
    // reports More.
    co_return page.pn < page.total / kPageSize + 1 ? PageLoad::More : PageLoad::NoMore;
  } catch (const std::exception& e) {
    qInfo().noquote() << QStringLiteral("getList - 歌曲 - id:%1 - err:%2")
                             .arg(m_id)
                             .arg(QString::fromUtf8(e.what()));
    co_return PageLoad::Failed;
  }
}

QCoro::Task<PageLoad> DetailsArtistModel::loadAlbums(int pn) {
  QPointer<DetailsArtistModel> guard(this);
  auto reply = co_await CatalogueService::get(artistAlbumsRequest(m_id, pn));
  if (!guard || !reply || !reply->isSuccess()) co_return PageLoad::Failed;
  const JsonReader::Json* data = reply->dataValue();
  if (!data || data->empty()) co_return PageLoad::NoMore;
  try {
    AlbumListData page = AlbumListData::fromJson(*data);
    if (pn <= 1) m_artistAlbumList.reset();
    setArtistAlbumList(page);
    // A missing total gives a bound of 1, so page 1 ends paging. A missing pn counts as 0 and
    // reports More.
    co_return page.pn.value_or(0) < page.total.value_or(0) / kPageSize + 1 ? PageLoad::More
                                                                           : PageLoad::NoMore;
  } catch (const std::exception& e) {
    qInfo().noquote() << QStringLiteral("getList - err:%1").arg(QString::fromUtf8(e.what()));
    co_return PageLoad::Failed;
  }
}
