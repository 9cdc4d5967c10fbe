#pragma once

// The page "已购音乐" (route "purchasedMusicPage"; PurchasedMusicPage.qml
// binds to PurchasedMusicPageModel as `page`): two tabs, "数字专辑" (the
// albums the user bought, as a grid) and "单曲" (the single songs, as rows
// that play).
//
// Each tab (PurchasedTabModel) pages through its list on the music service,
// 30 a request ("rn" = 30, "pn" = loaded pages + 1): the first load and the
// error view's retry set the loader (loading, content, error, no data), the
// refresher's load-more sets the footer. An answer's items are appended and
// count a page only when there are any; more can be loaded while loaded
// pages < ⌊size / 30⌋ + 1 ("size" 0 when absent). The album tab ignores the
// envelope's code; the song tab fails on a code other than "200". Failures
// are logged ("getList - 已购买-专辑 - param:{rn: 30, pn: 1} - err:...").
//
// Coming back to the page (a change of the route history that leaves it
// current) reloads only the tab that is selected, from page 1. Playing a
// row plays all songs loaded so far as the list −12 "已购单曲" (recommend
// origin paidSong) from that row.
//
// Thread rule: App thread only.

#include <QList>
#include <QPointer>
#include <QVariantList>
#include <functional>

#include <QCoroTask>

#include "data/song.h"
#include "data/song_list.h"
#include "models/playlist/catalogue_request.h"
#include "theme/theme_state.h"
#include "widget/loader.h"

class RouteControlManager;
class SongRowsModel;

namespace purchased {
inline constexpr int kPageSize = 30;
// Whether a tab with that many loaded pages may load more for a total size.
bool hasMore(int loadedPages, qint64 size);
// {rn: 30, pn: 2}
QString queryText(const QList<QPair<QString, QString>>& query);
}  // namespace purchased

class PurchasedTabModel : public ThemeState {
  Q_OBJECT
  Q_PROPERTY(ViewLoaderState* loaderState READ loaderState CONSTANT)
  Q_PROPERTY(RefreshController* refresher READ refresher CONSTANT)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString pageName READ pageName CONSTANT)
  Q_PROPERTY(int count READ count NOTIFY rebuild)
  // Album tab: the albums (opaque lists) for the grid.
  Q_PROPERTY(QVariantList albums READ albumValues NOTIFY rebuild)
  // Song tab: the rows' model.
  Q_PROPERTY(QObject* rows READ rowsObject CONSTANT)
 public:
  enum class Kind { albums, songs };
  using Requester = std::function<QCoro::Task<std::optional<CatalogueReply>>(CatalogueRequest)>;
  struct Hooks {
    Requester request;
    std::function<qint64()> userId;
    std::function<QString()> userName;
    std::function<QString()> userIcon;
    std::function<void(const SongListPtr&, int)> play;
  };

  PurchasedTabModel(Kind kind, RouteControlManager* history, Hooks hooks,
                    QObject* parent = nullptr);
  ~PurchasedTabModel() override;

  Kind kind() const { return m_kind; }
  ViewLoaderState* loaderState() { return &m_loader; }
  RefreshController* refresher() { return &m_refresher; }
  QString title() const;
  QString pageName() const;
  int count() const;
  int loadedPages() const { return m_loadedPages; }
  const QList<SongListPtr>& albums() const { return m_albums; }
  const QList<SongPtr>& songs() const { return m_songs; }
  QVariantList albumValues() const;
  SongRowsModel* rows() const { return m_rows; }
  QString currentTab() const { return m_currentTab; }
  // The tab bar settled on the tab of that title.
  void setCurrentTab(const QString& title);

  QCoro::Task<> doRequest(bool initRequest = true);
  void refreshData();
  // The error view's retry.
  Q_INVOKABLE void retry();
  // Plays the loaded songs from row i (list −12).
  void jumpToPlayingView(int i);

 protected:
  void onPageChanged() override;

 private:
  QObject* rowsObject() const;
  void fail(const QList<QPair<QString, QString>>& query, const QString& error, bool initRequest);
  void afterPage(qint64 size);

  Kind m_kind;
  QPointer<RouteControlManager> m_history;
  Hooks m_hooks;
  ViewLoaderState m_loader;
  RefreshController m_refresher;
  QList<SongListPtr> m_albums;
  QList<SongPtr> m_songs;
  SongRowsModel* m_rows = nullptr;
  SongListPtr m_shownList;
  int m_loadedPages = 0;
  // Requests of an earlier refresh are dropped when they answer.
  quint64 m_generation = 0;
  int m_inFlight = 0;
  QString m_currentTab;
};

class PurchasedMusicPageModel : public ThemeState {
  Q_OBJECT
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(int tabIndex READ tabIndex NOTIFY tabChanged)
  Q_PROPERTY(QStringList tabTitles READ tabTitles CONSTANT)
  Q_PROPERTY(PurchasedTabModel* albumView READ albumView CONSTANT)
  Q_PROPERTY(PurchasedTabModel* songView READ songView CONSTANT)
  Q_PROPERTY(bool darkLook READ darkLook NOTIFY rebuild)
  // The tab labels' colours.
  Q_PROPERTY(QVariantList tabColors READ tabColors NOTIFY rebuild)
 public:
  explicit PurchasedMusicPageModel(QObject* parent = nullptr);
  PurchasedMusicPageModel(RouteControlManager* history, PurchasedTabModel::Hooks hooks,
                          QObject* parent = nullptr);
  ~PurchasedMusicPageModel() override;

  QString title() const { return QString::fromUtf8("已购音乐"); }
  int tabIndex() const { return m_tabIndex; }
  QStringList tabTitles() const;
  PurchasedTabModel* albumView() const { return m_album; }
  PurchasedTabModel* songView() const { return m_song; }
  bool darkLook() const;
  // The tab bar settled on tab i.
  Q_INVOKABLE void selectTab(int i);
  QColor tabColor(int i) const;
  QVariantList tabColors() const { return {tabColor(0), tabColor(1)}; }
  // Plays the song tab's songs from row i.
  Q_INVOKABLE void playSong(int i);

 signals:
  void tabChanged();

 private:
  PurchasedTabModel* m_album = nullptr;
  PurchasedTabModel* m_song = nullptr;
  int m_tabIndex = 0;
};
