/*
 * Implements the song and list hearts. The fav_song functions look things up in the local liked
 * and collected lists, and run clicks as coroutines that first require a login. Each button holds
 * one song or list, mirrors that lookup into selected (emitting only on change), and starts its
 * click under GuardedZone::guarded. FavSongButton subscribes to CollectSongEvent again for each
 * new song, while FavPlaylistButton refreshes only on a list change and after its own click.
 */
#include "widget/song_item/fav_song_widget.h"

#include <QPointer>

#include "eventbus/events.h"
#include "extensions/guarded_zone.h"
#include "models/playlist/my_play_list_util.h"
#include "models/playlist/my_playlist_source.h"
#include "models/user_model.h"
#include "widget/song_item/song_view_data.h"

namespace fav_song {

namespace {

void warnNoUser() {
  qWarning("heart: no user model, the click changes nothing");
}

QList<SongPtr> one(const SongPtr& song) {
  QList<SongPtr> songs;
  songs.append(song);
  return songs;
}

// True when someone is logged in; else opens the login dialog (awaited) and
// answers false even when the dialog logged someone in: the click that
// opened it changes nothing.
QCoro::Task<bool> loggedInOrLogin() {
  UserModel* user = UserModel::current();
  if (!user) {
    warnNoUser();
    co_return false;
  }
  if (user->isLogin()) co_return true;
  // The dialog is awaited, but the answer is false whatever it did.
  co_await user->isLoginAndLogin();
  co_return false;
}

}  // namespace

bool isLiked(const SongPtr& song) {
  return song && song->id > 0 &&
         MyPlaylistSource::getInstance().myCollectSongMap.contains(song->id);
}

// The song is taken by value, so the coroutine frame keeps its own pointer across suspensions.
QCoro::Task<> click(SongPtr song) {
  if (!song) co_return;
  if (!co_await loggedInOrLogin()) co_return;
  // The liked state is read after the login check; a liked song submits false with showToast true,
  // an unliked one submits true with showToast false.
  const bool liked = isLiked(song);
  // An unlike with its toasts, a like without the success toast.
  co_await MyPlayListUtil::submitMyCollectSong(!liked, one(song), /*showToast=*/liked);
}

bool isCollected(const SongListPtr& list) {
  if (!list) return false;
  for (const SongListPtr& l : MyPlaylistSource::getInstance().collectPlaylist)
    if (l && l->id == list->id && l->type == list->type) return true;
  return false;
}

QCoro::Task<> clickList(SongListPtr list) {
  if (!list) co_return;
  if (!co_await loggedInOrLogin()) co_return;
  MyPlayListUtil::setCollectSongList(list);
}

}  // namespace fav_song

FavSongButton::FavSongButton(QObject* parent) : QObject(parent) {}

QVariant FavSongButton::song() const {
  return QVariant::fromValue(m_song);
}

void FavSongButton::setSong(const QVariant& song) {
  setSongPtr(song_view::songOf(song));
}

void FavSongButton::setSongPtr(const SongPtr& song) {
  if (song == m_song) return;
  m_song = song;
  // Another song: a new subscription.
  m_pageEvent = eventBus().on<CollectSongEvent>(this, [this](const CollectSongEvent& e) {
    if (!m_song || !e.songs) return;
    for (const SongPtr& s : *e.songs)
      if (s && s->id == m_song->id) {
        refresh();
        return;
      }
  });
  emit songChanged();
  refresh();
}

void FavSongButton::refresh() {
  const bool selected = fav_song::isLiked(m_song);
  if (selected == m_selected) return;
  m_selected = selected;
  emit selectedChanged();
}

void FavSongButton::click() {
  // m_song is copied into the coroutine at the time of the click.
  GuardedZone::guarded(fav_song::click(m_song));
}

FavPlaylistButton::FavPlaylistButton(QObject* parent) : QObject(parent) {}

QVariant FavPlaylistButton::list() const {
  return QVariant::fromValue(m_list);
}

void FavPlaylistButton::setList(const QVariant& list) {
  setListPtr(song_view::listOf(list));
}

void FavPlaylistButton::setListPtr(const SongListPtr& list) {
  if (list == m_list) return;
  m_list = list;
  emit listChanged();
  refresh();
}

void FavPlaylistButton::refresh() {
  const bool selected = fav_song::isCollected(m_list);
  if (selected == m_selected) return;
  m_selected = selected;
  emit selectedChanged();
}

void FavPlaylistButton::click() {
  // The QPointer lets the coroutine see whether the button was destroyed while it waited.
  QPointer<FavPlaylistButton> self(this);
  // The lambda captures nothing and takes self and list as parameters, so they are copied into the
  // coroutine frame instead of living in the temporary lambda.
  GuardedZone::guarded([](QPointer<FavPlaylistButton> self, SongListPtr list) -> QCoro::Task<> {
    co_await fav_song::clickList(list);
    // The local lists changed before this redraw: the heart flips at once.
    if (self) self->refresh();
  }(self, m_list));
}
