#pragma once

// DiscBlockModel: one block of the discover page (one module of the index):
// a row of ranking charts, of playlist cards or of AI playlist cards. Its
// view is DiscBlockBase (DiscRankingBlock, DiscSongListBlock,
// DiscAISongListBlock).
//
// The block asks for its module's content ("service/home/module", signed)
// at start, on a login change (hidden until the answer), every 8 hours and on
// the top bar's refresh while the discover page is current (a ranking block
// read today is kept then). One request runs at a time. The block draws
// (`drawn`) only while the discover page shows, its last answer had content
// and its row has been fitted.
//
// After an answer the block prepares its row (AdjustWidthBlock):
//   ranking   700 / 500, at least 2 charts, 2 at start, gap 40; every chart
//             (at most 54) asks for more songs at once ("service/bang/<id>/
//             musics", pn 1, rn rows + 20) and all charts end with the same
//             row count, at most 30 (rankingRows); the block is rows × 78 + 80
//             high;
//   playlists 180 / 150, at least 5 cards, 5 at start, card height width + 50;
//   AI lists  500 / 330, at least 2, 2 at start, card height width × 83 / 185.
//
// The view reports the inner width (setInnerWidth), the row's hover and the
// card under the mouse, and runs the scrolls the model asks for
// (scrollRequested: animated, jumpRequested: at once).
//
// Thread rule: App thread only.

#include <QObject>
#include <QVariantList>
#include <optional>

#include <qcoro/qcorotask.h>

#include "data/discover_data.h"
#include "pages/disc/adjust_width_block.h"
#include "pages/disc/disc_context.h"
#include "theme/theme_state.h"
#include "utils/app_clock.h"

class DiscBlockModel : public ThemeState {
  Q_OBJECT
  Q_PROPERTY(int kind READ kind CONSTANT)  // 2 ranking, 4 AI lists, 5 playlists
  Q_PROPERTY(QString name READ name CONSTANT)
  Q_PROPERTY(double bottomMargin READ bottomMargin CONSTANT)
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(bool drawn READ drawn NOTIFY changed)
  // Ranking: {"name", "pub", "pic", "songs": [row maps of the song views]};
  // playlists: {"name", "pic", "playNum"}; AI lists: {"title", "color",
  // "albumPic"}.
  Q_PROPERTY(QVariantList items READ items NOTIFY changed)
  Q_PROPERTY(int step READ step NOTIFY changed)
  Q_PROPERTY(double itemWidth READ itemWidth NOTIFY changed)
  Q_PROPERTY(double itemHeight READ itemHeight NOTIFY changed)
  Q_PROPERTY(double gap READ gap NOTIFY changed)
  Q_PROPERTY(double blockHeight READ blockHeight NOTIFY changed)
  Q_PROPERTY(bool rowHover READ rowHover WRITE setRowHover NOTIFY changed)
  Q_PROPERTY(int hoveredCard READ hoveredCard WRITE setHoveredCard NOTIFY changed)
  Q_PROPERTY(bool hoverPlay READ hoverPlay WRITE setHoverPlay NOTIFY changed)
  Q_PROPERTY(double arrowTopPadding READ arrowTopPadding CONSTANT)
 public:
  static constexpr qint64 kAutoRefreshMs = 28800LL * 1000;
  static constexpr int kMaxCharts = 54;
  static constexpr int kStartRankingRows = 30;
  static const QList<QString>& aiColors();

  DiscBlockModel(ModInfo mod, DiscContext context, QObject* parent = nullptr);
  ~DiscBlockModel() override;

  // Subscriptions, the 8-hour timer and the first request.
  void start();

  int kind() const { return int(m_mod.type); }
  QString name() const { return m_mod.name; }
  const ModInfo& mod() const { return m_mod; }
  double bottomMargin() const { return m_mod.type == ModType::aiSongList ? 25.0 : 30.0; }
  QString pSrc() const { return QStringLiteral("发现页->") + m_mod.name; }
  bool shown() const { return m_shown; }
  bool requesting() const { return m_requesting; }
  // Hidden while its answer is awaited: the first request, or one after a
  // login change (a refresh keeps the block as it is).
  bool pending() const { return m_pending; }
  // A block above this one is pending: this one waits to draw.
  void setHeldByAbove(bool held);
  bool heldByAbove() const { return m_heldByAbove; }
  bool drawn() const;
  const std::optional<SubModInfo>& modItem() const { return m_modItem; }
  const QList<BangList>& charts() const { return m_charts; }
  int rankingRows() const { return m_rankingRows; }
  QVariantList items() const;
  const AdjustWidthBlock& row() const { return m_row; }
  int step() const { return m_row.step; }
  double itemWidth() const { return m_row.itemWidth; }
  double itemHeight() const;
  double gap() const { return m_row.gap; }
  double blockHeight() const { return m_blockHeight; }
  bool rowHover() const { return m_rowHover; }
  void setRowHover(bool hover);
  int hoveredCard() const { return m_hoveredCard; }
  void setHoveredCard(int card);
  bool hoverPlay() const { return m_hoverPlay; }
  void setHoverPlay(bool hover);
  double arrowTopPadding() const { return 23.5; }

  // Fits the row to the shared inner width (the view calls it on every
  // width change and when it draws).
  Q_INVOKABLE void setInnerWidth(double innerWidth);
  Q_INVOKABLE void clickArrow(bool right);
  // The view's row is laid out (its scroll position can be set).
  Q_INVOKABLE void setRowAttached(bool attached) { m_rowAttached = attached; }

  // Clicks. Ranking: openChart (name), playChart (play button: position 0,
  // a row: its position), openChartArtist (a row's artist line: the song's
  // artist page, its page source the song's). Playlists: openItem, playItem (the cover's play
  // button), openTitle (the title row). AI lists: openItem, playItem.
  Q_INVOKABLE void openChart(int chart);
  Q_INVOKABLE void playChart(int chart, int position);
  Q_INVOKABLE void openChartArtist(int chart, int position);
  Q_INVOKABLE void openItem(int index);
  Q_INVOKABLE void playItem(int index);
  Q_INVOKABLE void openTitle();

  QCoro::Task<> doRequest(bool initRequest = true);
  void refreshBlock();
  // The AI card's play (tests await it).
  QCoro::Task<> playAiSongs(int index);

 signals:
  void changed();
  void pendingChanged();
  void scrollRequested(double x, int durationMs);
  void jumpRequested(double x);

 protected:
  void onLoginChanged(bool isLogin) override;
  void onPageChanged() override;

 private:
  QCoro::Task<> requestSuc();
  // Grows charts[chart] from the chart's own request; rows: the common row
  // count so far.
  QCoro::Task<> fetchMoreSongs(QList<BangList>& charts, int chart, int rn, int& rows);
  void onPageRefresh();
  void fixHorScrollPos();
  void setPending(bool pending);

  ModInfo m_mod;
  DiscContext m_ctx;
  std::optional<SubModInfo> m_modItem;
  bool m_shown = false;
  bool m_requesting = false;
  bool m_pending = false;
  bool m_heldByAbove = false;
  bool m_rowAttached = false;
  bool m_fitted = false;
  AdjustWidthBlock m_row;
  double m_innerWidth = 0;
  // Ranking
  QList<BangList> m_charts;
  int m_rankingRows = kStartRankingRows;
  double m_blockHeight = 0;
  // Hover
  bool m_rowHover = false;
  int m_hoveredCard = -1;
  bool m_hoverPlay = false;
  AppTimer m_autoRefresh;
};
