#pragma once

// LeftMySelfPlaylistModel: the own-playlists section at the bottom of the
// left menu (LeftMySelfPlaylist.qml binds to it as `section`): the tabs
// "自建歌单" (created lists) and "收藏歌单" (collected song lists), the "+"
// button of the create-playlist dialog, and the rows of the chosen tab.
// Shown only while a user is logged in; logged out it is empty space.
//
// Lists come from MyPlaylistSource and are refreshed by the bus:
//   RefreshUserCreatePlaylistEvent / RefreshCollectPlaylistEvent for the
//     current user (others are ignored) replace the rows (the created rows
//     are read from the store, the collected ones are the event's song
//     lists); an answer with the source QuerySrc::page clears its tab's
//     pending flag;
//   NotifyRefreshUserSelfListInfoEvent re-reads the created lists;
//   NotifyReLoadUserListEvent (fired by a tab change) loads that tab's lists
//     unless a load of that tab is still unanswered.
// Choosing a tab always clears the home window's playlist selection; only a
// change of tab asks for a reload. Choosing a row selects its list (the menu
// entries lose their selected look) and opens its page.
//
// Height (A = the left-menu area, N = the number of menu entries, 35 each):
// H = A − 35·N − 90; the rows' box is H − 75 high.
//
// Thread rule: App thread only.

#include <QColor>
#include <QList>
#include <QPointer>
#include <QVariantList>
#include <functional>

#include <QCoroTask>

#include "data/playlist_data.h"  // SelectListType
#include "data/song_list.h"
#include "eventbus/events.h"
#include "theme/theme_state.h"

class HomeStateModel;

namespace left_playlists {
// H for the left-menu area's height A and N menu entries.
double sectionHeight(double areaHeight, int menuEntries);
// The song count a row shows: musicCount when at least 1, else the songs
// the list holds, followed by "首".
QString countText(const SongList& list);
}  // namespace left_playlists

class LeftMySelfPlaylistModel : public ThemeState {
  Q_OBJECT
  Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY rebuild)
  Q_PROPERTY(int selectedTab READ selectedTabIndex NOTIFY rebuild)
  // Each row: {id, name, cover, count, selected, list (opaque)}.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY rebuild)
  Q_PROPERTY(double sectionHeight READ sectionHeight NOTIFY rebuild)
  Q_PROPERTY(double listHeight READ listHeight NOTIFY rebuild)
  Q_PROPERTY(bool darkLook READ darkLook NOTIFY rebuild)
  Q_PROPERTY(QColor rowSurface READ rowSurface NOTIFY rebuild)
  // The labels of the two tabs.
  Q_PROPERTY(QVariantList tabColors READ tabColors NOTIFY rebuild)
 public:
  struct Hooks {
    std::function<bool()> isLogin;
    std::function<qint64()> userId;
    // The store's created lists, and its collected song lists (no albums)
    // of a list (the store's own when none is given).
    std::function<QList<SongListPtr>()> createdLists;
    std::function<QList<SongListPtr>(std::optional<QList<SongListPtr>>)> favSonglist;
    std::function<void(qint64 userId)> loadCreated;
    std::function<void(qint64 userId)> loadCollected;  // with QuerySrc::page
    std::function<void(const SongListPtr&)> openList;
    std::function<void()> openCreateDialog;
    std::function<double()> areaHeight;
  };

  explicit LeftMySelfPlaylistModel(QObject* parent = nullptr);
  LeftMySelfPlaylistModel(HomeStateModel* home, Hooks hooks, QObject* parent = nullptr);
  ~LeftMySelfPlaylistModel() override;

  bool loggedIn() const;
  SelectListType selectedTab() const { return m_tab; }
  int selectedTabIndex() const { return int(m_tab); }
  const QList<SongListPtr>& createdLists() const { return m_created; }
  const QList<SongListPtr>& collectedLists() const { return m_collected; }
  bool createdPending() const { return m_createdPending; }
  bool collectedPending() const { return m_collectedPending; }
  QVariantList rows() const;
  double sectionHeight() const;
  double listHeight() const { return sectionHeight() - 75; }
  bool darkLook() const;
  QColor rowSurface() const;

  // 0 "自建歌单", 1 "收藏歌单".
  Q_INVOKABLE void chooseTab(int tab);
  Q_INVOKABLE void chooseRow(int row);
  Q_INVOKABLE void add();
  QColor tabColor(int tab) const;
  QVariantList tabColors() const { return {tabColor(0), tabColor(1)}; }

 protected:
  // The dark look and the selection follow the current route.
  void onPageChanged() override { emit rebuild(); }

 private:
  const QList<SongListPtr>& shownLists() const;
  void redraw();
  qint64 currentUserId() const;

  QPointer<HomeStateModel> m_home;
  Hooks m_hooks;
  SelectListType m_tab = SelectListType::_Self;
  QList<SongListPtr> m_created;
  QList<SongListPtr> m_collected;
  bool m_createdPending = false;
  bool m_collectedPending = false;
};
