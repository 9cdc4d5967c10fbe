/*
 * Builds the user home page's view state from MyPlaylistSource and the current UserModel. The
 * constructor copies the collected playlists, collected albums and created lists, then subscribes
 * to the bus events and change signals that replace them. The header and liked getters read the
 * user or the source at each call. Every change goes through redraw, which bumps revision and
 * emits the one changed signal, so the view reads all properties again together.
 */
#include "pages/user_home_page/my_home_page.h"

#include "eventbus/events.h"
#include "models/playlist/my_playlist_source.h"
#include "models/user_model.h"
#include "pages/common/content_player.h"
#include "widget/common_widget.h"
#include "widget/song_item/song_view_data.h"

namespace {
MyPlaylistSource& homeSource() {
  return MyPlaylistSource::getInstance();
}

// Flattens an event's shared lists into a plain list, treating a null container as empty and
// dropping null entries.
QList<SongListPtr> listsOf(const SharedSongLists& lists) {
  QList<SongListPtr> out;
  if (lists)
    for (const SongListPtr& l : *lists)
      if (l) out.append(l);
  return out;
}
}  // namespace

MyHomePage::MyHomePage(QObject* parent) : QObject(parent) {
  m_playlists = homeSource().favSonglist();
  m_albums = homeSource().favAlbumList();
  m_created = homeSource().mySelfPlaylist;
  // A liked-songs refresh only redraws, because likedList and likedCount read the source directly
  // and hold no copy here.
  m_subs.push_back(
      eventBus().on<RefreshCollectPages>(this, [this](const RefreshCollectPages&) { redraw(); }));
  m_subs.push_back(eventBus().on<RefreshCollectPlaylistEvent>(
      this, [this](const RefreshCollectPlaylistEvent& e) {
        // An event for any other user id is ignored, so another account's lists never replace the
        // ones shown.
        if (e.userId != homeSource().userId()) return;
        const QList<SongListPtr> lists = listsOf(e.lists);
        // Both the playlist tab and the album tab are derived from the same event lists, through
        // the source's favSonglist and favAlbumList.
        m_playlists = homeSource().favSonglist(lists);
        m_albums = homeSource().favAlbumList(lists);
        redraw();
      }));
  m_subs.push_back(eventBus().on<RefreshUserCreatePlaylistEvent>(
      this, [this](const RefreshUserCreatePlaylistEvent&) {
        m_created = homeSource().mySelfPlaylist;
        redraw();
      }));
  // The header and the labels follow the login and the lists' own notifier.
  m_subs.push_back(
      eventBus().on<LoginChangeEvent>(this, [this](const LoginChangeEvent&) { redraw(); }));
  // Only the user that is current at construction is connected; the source's own changed signal
  // also redraws.
  connect(&homeSource(), &MyPlaylistSource::changed, this, &MyHomePage::redraw);
  if (UserModel* user = UserModel::current())
    connect(user, &UserModel::changed, this, &MyHomePage::redraw);
}

QString MyHomePage::avatar() const {
  UserModel* user = UserModel::current();
  return user ? user->getHeadImgUrl() : QString();
}

QString MyHomePage::nickname() const {
  UserModel* user = UserModel::current();
  const QString name = user && user->isLogin() ? user->nickname() : QString();
  // A logged-in user with an empty nickname also shows "未登录".
  return name.isEmpty() ? QStringLiteral("未登录") : name;
}

QString MyHomePage::vipIcon() const {
  UserModel* user = UserModel::current();
  if (!user || !user->isLogin()) return {};
  // Only a membership picture that the App carries is shown.
  return common_widget::bundledImage(user->vipIcon());
}

QString MyHomePage::selfDescription() const {
  UserModel* user = UserModel::current();
  if (!user || !user->isLogin() || !user->user() || !user->user()->userInfo) return {};
  return user->user()->userInfo->description.value_or(QString());
}

QStringList MyHomePage::tabLabels() const {
  return {QStringLiteral("我喜欢 %1").arg(likedCount()),
          QStringLiteral("收藏歌单 %1").arg(m_playlists.size()),
          QStringLiteral("收藏专辑 %1").arg(m_albums.size()),
          QStringLiteral("自建歌单 %1").arg(m_created.size())};
}

QVariant MyHomePage::likedList() const {
  return QVariant::fromValue(homeSource().myCollectSongList);
}

int MyHomePage::likedCount() const {
  const SongListPtr& liked = homeSource().myCollectSongList;
  // A null liked list counts as 0; otherwise the count is the size of its songs.
  return liked ? int(liked->songs->size()) : 0;
}

void MyHomePage::selectTab(int index) {
  // Only indexes 0 to 3 are taken, and choosing the tab already shown does nothing, so no scroll
  // to the top fires for it.
  if (index == m_currentTab || index < 0 || index > 3) return;
  emit scrollToTopRequested();
  m_currentTab = index;
  redraw();
}

void MyHomePage::playLiked(int index) {
  const SongListPtr& liked = homeSource().myCollectSongList;
  if (!liked || index < 0 || index >= liked->songs->size()) return;
  // The player receives a new SongList built from liked->clone(), not the source's own pointer.
  ContentPlayer::playFromList(std::make_shared<SongList>(liked->clone()), index);
}

QVariantList MyHomePage::wrap(const QList<SongListPtr>& lists) {
  QVariantList out;
  // Each list pointer becomes an opaque QVariant that the grid hands back unchanged.
  for (const SongListPtr& l : lists) out << QVariant::fromValue(l);
  return out;
}

void MyHomePage::redraw() {
  // revision changes on every redraw, so a binding on it is evaluated again even when no other
  // property's value differs.
  m_revision += 1;
  emit changed();
}
