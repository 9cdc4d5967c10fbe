#include "pages/disc/disc_play.h"

#include "log/lr_log.h"
#include "models/playlist/catalogue_request.h"
#include "utils/json_reader.h"

namespace {

CatalogueRequest playListSongsRequest(const SongListInfo& info) {
  return makeCatalogueRequest(
      QStringLiteral("service/playlist/%1/musicList").arg(info.id),
      {queryPair("source", info.sourceType), queryPair("pn", 1), queryPair("rn", 100)});
}

}  // namespace

namespace DiscPlay {

QCoro::Task<> playBySongList(SongListInfo info, QString pSrc, DiscContext context) {
  const CatalogueRequest request = playListSongsRequest(info);
  try {
    std::optional<CatalogueReply> reply;
    if (context.underLoading)
      reply = co_await context.underLoading(request);
    else
      reply = co_await CatalogueService::get(request);
    if (!reply || !reply->isSuccess() || !reply->dataValue()) co_return;
    const JsonReader::Json* list = JsonReader::optArray(*reply->dataValue(), "list");
    if (!list) co_return;
    auto songs = std::make_shared<SongList>(0, QStringLiteral("recommendSongList"));
    songs->type = SongListType::song;
    songs->coverImgUrl = info.pic;
    for (std::size_t i = 0; i < list->size(); ++i)
      songs->songs->append(Song::fromJson((*list)[i], std::nullopt, pSrc));
    if (songs->songs->isEmpty()) co_return;
    if (context.play) context.play(songs, 0);
  } catch (const std::exception& e) {
    LRLog::logError(QStringLiteral("play"), QStringLiteral("error"),
                    QStringLiteral("fetch err : ") + QString::fromUtf8(e.what()) +
                        QStringLiteral("  pSrc : ") + pSrc + QStringLiteral(" - info: ") +
                        JsonReader::dumpQString(info.toJson()));
  }
}

}  // namespace DiscPlay
