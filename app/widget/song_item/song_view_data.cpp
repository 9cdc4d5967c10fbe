/*
 * Turns a Song into the values the song views bind to, and unwraps the QVariant values that QML
 * hands back. It also pushes the artist page for a song. Texts are shortened with
 * StringExt::shownText, for one line.
 */
#include "widget/song_item/song_view_data.h"

#include <QStringList>

#include "route/page_routers.h"
#include "utils/string_extension.h"

namespace song_view {

QVariantList artistEntries(const SongPtr& song) {
  QVariantList out;
  if (!song) return out;
  for (const Artists& a : *song->artists)
    out << QVariantMap{{QStringLiteral("name"), StringExt::shownText(a.name.value_or(QString()))},
                       {QStringLiteral("id"), a.id.value_or(0)}};
  return out;
}

QString artistText(const SongPtr& song) {
  QStringList names;
  if (song)
    for (const Artists& a : *song->artists) names << a.name.value_or(QString());
  // Names are joined first and the whole line is then shortened, so artists "A" and "B" give "A &
  // B".
  return StringExt::shownText(names.join(QStringLiteral(" & ")));
}

// The texts are cut to what one line shows (StringExt::shownText).
QVariantMap rowData(const SongPtr& song) {
  if (!song) return {};
  using StringExt::shownText;
  return {{QStringLiteral("id"), song->id},
          {QStringLiteral("name"), shownText(song->name)},
          {QStringLiteral("nameFix"), shownText(song->nameFix())},
          {QStringLiteral("artistFix"), shownText(song->artistFix())},
          {QStringLiteral("artistText"), shownText(song->artist)},
          {QStringLiteral("artistBreak"), breakWordText(shownText(song->artist))},
          {QStringLiteral("cover"), song->albumPic120},
          {QStringLiteral("vip"), song->isShowVipIcon()},
          {QStringLiteral("duration"), song->durationFormat()},
          {QStringLiteral("artistId"), song->artistId},
          {QStringLiteral("albumId"), song->albumId},
          {QStringLiteral("song"), QVariant::fromValue(song)}};
}

SongPtr songOf(const QVariant& value) {
  // A value holding any other type gives a null song rather than failing.
  return value.canConvert<SongPtr>() ? value.value<SongPtr>() : SongPtr();
}

SongListPtr listOf(const QVariant& value) {
  return value.canConvert<SongListPtr>() ? value.value<SongListPtr>() : SongListPtr();
}

bool openArtistPage(const SongPtr& song, const QString& pSrc) {
  if (!song) return false;
  ArtistPageParam param;
  param.id = song->artistId;
  param.pSrc = pSrc;
  RouteArgs args;
  args.artist = param;
  // The result is whatever the route push answers; the row callers ignore it.
  return pushInnerNamed(QStringLiteral("detailArtistPage"), args);
}

}  // namespace song_view
