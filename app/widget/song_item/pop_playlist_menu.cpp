/*
 * Builds the entries of a song row's action menu and carries out the chosen one. entries() is a
 * fixed list computed from the song's ids and whether a delete action was given, and trigger()
 * dispatches on an entry's key. The "addTo" key calls buildSubMenu(), which fills m_subEntries and
 * the parallel m_subLists from the user's created lists and emits subMenuChanged.
 * triggerSub(index) later reads both lists at the same index, and the page-opening keys push a
 * route with RouteArgs.
 */
#include "widget/song_item/pop_playlist_menu.h"

#include <QFontMetricsF>
#include <QTimer>

#include "extensions/guarded_zone.h"
#include "models/music_model.h"
#include "models/playlist/my_play_list_util.h"
#include "models/playlist/my_playlist_source.h"
#include "models/provider_store.h"
#include "route/page_routers.h"
#include "widget/dialog/create_play_list_widget.h"

namespace {

QVariantMap entry(const char* key, const char* text, const char* icon, bool disabled,
                  bool subMenu = false) {
  // Each entry is a map with the five keys the view reads. The text is decoded as UTF-8 so
  // non-ASCII labels survive, while keys and icon paths are Latin-1.
  return {{QStringLiteral("key"), QString::fromLatin1(key)},
          {QStringLiteral("text"), QString::fromUtf8(text)},
          {QStringLiteral("icon"), QString::fromLatin1(icon)},
          {QStringLiteral("disabled"), disabled},
          {QStringLiteral("subMenu"), subMenu}};
}

}  // namespace

PopPlaylistMenu::PopPlaylistMenu(SongPtr song, SongListPtr currentList, DeleteAction deleteAction,
                                 Callback onCallBack, QObject* parent)
    : QObject(parent),
      m_song(std::move(song)),
      m_currentList(std::move(currentList)),
      m_delete(std::move(deleteAction)),
      m_onCallBack(std::move(onCallBack)) {
  // songList is fixed here: the row's list, or a new temporary list with id kTempList when no list
  // was given.
  m_songList = m_currentList ? m_currentList
                             : std::make_shared<SongList>(SongListIds::kTempList,
                                                          QString::fromUtf8("临时歌单"));
  // The default step queues a separate Song copied from the row's song. Without a player it only
  // warns.
  m_addNextPlay = [](const SongPtr& song) {
    if (!Store::musicModel) {
      qWarning("song menu: no player, \"下一首播放\" does nothing");
      return;
    }
    auto copy = std::make_shared<Song>();
    copy->copy(*song);
    Store::musicModel->addNextPlaySong(copy);
  };
}

QFont PopPlaylistMenu::nameFont() {
  QFont f;
  f.setPixelSize(14);
  return f;
}

double PopPlaylistMenu::subMenuRowWidth(const QStringList& names) {
  const QFontMetricsF metrics(nameFont());
  double w = kRowWidth;
  for (const QString& name : names)
    w = std::max(w, std::min(metrics.horizontalAdvance(name), kNameRoom) + 58);
  return w;
}

QVariantList PopPlaylistMenu::entries() const {
  // The artist and album entries stay in place; an id below 1 only sets their disabled flag.
  const bool noArtist = !m_song || m_song->artistId < 1;
  const bool noAlbum = !m_song || m_song->albumId < 1;
  QVariantList out{entry("nextPlay", "下一首播放", "playlistIcon/icon_next_play_menu.svg", false),
                   entry("addTo", "添加到歌单", "playlistIcon/icon_add_menu.svg", false, true),
                   entry("artist", "查看歌手", "playlistIcon/icon_artist_menu.svg", noArtist),
                   entry("album", "查看专辑", "playlistIcon/icon_album_menu.svg", noAlbum)};
  if (m_delete) out << entry("delete", "删除歌曲", "playlistIcon/icon_playlist_del.svg", false);
  return out;
}

void PopPlaylistMenu::buildSubMenu() {
  m_subEntries.clear();
  m_subLists.clear();
  m_subEntries << entry("create", "创建新歌单", "playlistIcon/icon_self_playlist_menu.svg", false);
  // Null placeholders keep m_subLists index-aligned with m_subEntries for the fixed rows.
  m_subLists << SongListPtr();
  if (m_songList->type != SongListType::myFav) {
    m_subEntries << entry("fav", "我喜欢的音乐", "playlistIcon/icon_fav_menu.svg", false);
    m_subLists << SongListPtr();
  }
  QStringList names;
  for (const SongListPtr& l : MyPlaylistSource::getInstance().mySelfPlaylist) {
    // Null lists and the menu's own list, matched by id, are left out.
    if (!l || l->id == m_songList->id) continue;
    QVariantMap e;
    e.insert(QStringLiteral("key"), QStringLiteral("list"));
    e.insert(QStringLiteral("text"), l->name);
    e.insert(QStringLiteral("icon"), QStringLiteral("playlistIcon/icon_self_playlist_menu.svg"));
    e.insert(QStringLiteral("disabled"), false);
    e.insert(QStringLiteral("subMenu"), false);
    m_subEntries << e;
    m_subLists << l;
    names << l->name;
  }
  // Only the user's list names set the width; the fixed rows do not count.
  m_subRowWidth = subMenuRowWidth(names);
  emit subMenuChanged();
}

void PopPlaylistMenu::trigger(const QString& key) {
  // Without a song every key is ignored, including "addTo".
  if (!m_song) return;
  if (key == QLatin1String("nextPlay")) {
    if (m_addNextPlay) m_addNextPlay(m_song);
  } else if (key == QLatin1String("addTo")) {
    buildSubMenu();
  } else if (key == QLatin1String("artist")) {
    // The id is checked again because trigger can be called whatever the entry's disabled flag
    // says.
    if (m_song->artistId < 1) return;  // greyed
    if (m_onCallBack) m_onCallBack();
    ArtistPageParam param;
    param.id = m_song->artistId;
    param.pSrc = QStringLiteral("menu");
    RouteArgs args;
    args.artist = param;
    pushInnerNamed(QStringLiteral("detailArtistPage"), args);
  } else if (key == QLatin1String("album")) {
    if (m_song->albumId < 1) return;  // greyed
    if (m_onCallBack) m_onCallBack();
    // The album page receives a minimal list built from the album id.
    auto album = std::make_shared<SongList>(m_song->albumId, QStringLiteral("album"));
    album->sourceType = 6;
    RouteArgs args;
    args.songList = album;
    pushInnerNamed(QStringLiteral("detailAlbumPage"), args);
  } else if (key == QLatin1String("delete")) {
    // This passes the list given at construction, which may be null, not the temporary songList.
    if (m_delete) m_delete(m_currentList, m_song);
  } else {
    qWarning("song menu: unknown entry %s", qPrintable(key));
  }
}

void PopPlaylistMenu::triggerSub(int index) {
  // The bounds check on m_subEntries also covers m_subLists, since both grow together in
  // buildSubMenu.
  if (!m_song || index < 0 || index >= m_subEntries.size()) return;
  const QString key = m_subEntries.at(index).toMap().value(QStringLiteral("key")).toString();
  const QList<SongPtr> songs{m_song};
  if (key == QLatin1String("create")) {
    // After the menu has gone.
    QTimer::singleShot(
        0, [songs] { GuardedZone::guarded(CreatePlayListWidget::jumpToCurPage(songs)); });
  } else if (key == QLatin1String("fav")) {
    GuardedZone::guarded(MyPlayListUtil::submitMyCollectSong(true, songs));
  } else if (key == QLatin1String("list")) {
    // For a "list" row this entry is the user's list, never a null placeholder.
    const SongListPtr list = m_subLists.at(index);
    // The id and songs are parameters of the captureless lambda, so they are copied into the
    // coroutine frame.
    GuardedZone::guarded([](qint64 id, QList<SongPtr> songs) -> QCoro::Task<> {
      co_await MyPlayListUtil::submitAddSongToPlaylist(id, std::move(songs));
    }(list->id, songs));
  }
}
