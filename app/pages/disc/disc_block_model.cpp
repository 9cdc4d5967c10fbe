#include "pages/disc/disc_block_model.h"

#include <QPointer>
#include <chrono>

#include <qcoro/qcorotimer.h>
#include <algorithm>

#include "data/detail_data.h"
#include "eventbus/events.h"
#include "extensions/guarded_zone.h"
#include "log/lr_log.h"
#include "models/playlist/catalogue_request.h"
#include "pages/disc/disc_play.h"
#include "utils/utils.h"
#include "widget/song_item/song_view_data.h"

namespace {

CatalogueRequest blockModuleRequest(qint64 moduleId) {
  return makeCatalogueRequest(QStringLiteral("service/home/module"),
                              {queryPair("moduleId", moduleId)}, true);
}

CatalogueRequest chartRequest(qint64 chartId, int rn) {
  return makeCatalogueRequest(QStringLiteral("service/bang/%1/musics").arg(chartId),
                              {queryPair("pn", 1), queryPair("rn", rn)});
}

CatalogueRequest aiDetailRequest(qint64 id) {
  return makeCatalogueRequest(QStringLiteral("service/home/aiPlaylistDetail"),
                              {queryPair("index", id)}, true);
}

QString albumPicOf(const AIBlockInfo& ai) {
  return ai.songs.isEmpty() ? QString() : ai.songs.first()->albumPic;
}

}  // namespace

const QList<QString>& DiscBlockModel::aiColors() {
  static const QList<QString> c{"#05E8B2", "#AC97FF", "#FF9AF5", "#E6ECA0", "#FFA1DA", "#F85757"};
  return c;
}

DiscBlockModel::DiscBlockModel(ModInfo mod, DiscContext context, QObject* parent)
    : ThemeState(parent), m_mod(std::move(mod)), m_ctx(std::move(context)) {
  m_autoRefresh.setSingleShot(false);
  m_autoRefresh.setInterval(kAutoRefreshMs);
  connect(&m_autoRefresh, &AppTimer::timeout, this, [this] {
    LRLog::logInfo(QStringLiteral("desc"), QStringLiteral("block"), QStringLiteral("auto refresh"));
    refreshBlock();
  });
  connect(this, &ThemeState::rebuild, this, &DiscBlockModel::changed);
}

DiscBlockModel::~DiscBlockModel() {
  m_autoRefresh.stop();
  dispose();
}

void DiscBlockModel::start() {
  initState(nullptr, m_ctx.history);
  GuardedZone::guarded(doRequest());
  addSubscription(
      eventBus().on<PageRefreshEvent>(this, [this](const PageRefreshEvent&) { onPageRefresh(); }));
  addSubscription(
      eventBus().on<WindowSizeEvent>(this, [this](const WindowSizeEvent&) { emit changed(); }));
  m_autoRefresh.start();
}

void DiscBlockModel::onPageRefresh() {
  if (!m_ctx.curPageName || m_ctx.curPageName() != QLatin1String("discoverPage")) return;
  if (m_shown && !m_charts.isEmpty() && m_modItem && m_modItem->parseDay == todayMidnightMs())
    return;
  LRLog::logInfo(QStringLiteral("desc"), QStringLiteral("block"), QStringLiteral("event refresh"));
  refreshBlock();
}

bool DiscBlockModel::drawn() const {
  return m_ctx.onDiscover() && m_shown && !m_heldByAbove && m_modItem && m_modItem->hasData &&
         m_row.listLen > 0;
}

void DiscBlockModel::setHeldByAbove(bool held) {
  if (m_heldByAbove == held) return;
  m_heldByAbove = held;
  emit changed();
}

void DiscBlockModel::setPending(bool pending) {
  if (m_pending == pending) return;
  m_pending = pending;
  emit pendingChanged();
}

double DiscBlockModel::itemHeight() const {
  switch (m_mod.type) {
    case ModType::ranking:
      return m_blockHeight;
    case ModType::songList:
      return m_row.itemWidth + 50;
    case ModType::aiSongList:
      return m_row.itemWidth * 83 / 185;
    default:
      return 0;
  }
}

QVariantList DiscBlockModel::items() const {
  QVariantList out;
  if (!m_modItem) return out;
  switch (m_mod.type) {
    case ModType::ranking:
      for (const BangList& chart : m_charts) {
        QVariantList songs;
        for (const SongPtr& s : chart.musics) songs.append(song_view::rowData(s));
        out.append(QVariantMap{{"name", chart.name},
                               {"pub", QStringLiteral("更新时间: ") + chart.pub},
                               {"pic", chart.pic},
                               {"songs", songs}});
      }
      break;
    case ModType::songList:
      if (m_modItem->songLists)
        for (const SongListInfo& l : *m_modItem->songLists)
          out.append(QVariantMap{
              {"name", Utils::breakWord(l.name)}, {"pic", l.pic}, {"playNum", l.playNumText}});
      break;
    case ModType::aiSongList:
      if (m_modItem->aiBlocks)
        for (int i = 0; i < m_modItem->aiBlocks->size(); ++i) {
          const AIBlockInfo& ai = m_modItem->aiBlocks->at(i);
          out.append(QVariantMap{{"title", ai.artistText},
                                 {"color", aiColors().at(i % aiColors().size())},
                                 {"albumPic", albumPicOf(ai)}});
        }
      break;
    default:
      break;
  }
  return out;
}

void DiscBlockModel::setRowHover(bool hover) {
  if (m_rowHover == hover) return;
  m_rowHover = hover;
  emit changed();
}

void DiscBlockModel::setHoveredCard(int card) {
  if (m_hoveredCard == card) return;
  m_hoveredCard = card;
  emit changed();
}

void DiscBlockModel::setHoverPlay(bool hover) {
  if (m_hoverPlay == hover) return;
  m_hoverPlay = hover;
  emit changed();
}

void DiscBlockModel::setInnerWidth(double innerWidth) {
  m_innerWidth = innerWidth;
  if (m_row.listLen < 1) return;
  if (m_mod.type == ModType::ranking) m_row.gap = 40.0;
  const double before = m_row.itemWidth;
  const int stepBefore = m_row.step;
  if (m_row.resetSize(innerWidth)) {
    QPointer<DiscBlockModel> self(this);
    AppClock::singleShot(0, this, [self] {
      if (!self) return;
      emit self->scrollRequested(0, 500);
      AppClock::singleShot(500, self, [self] {
        if (self) self->m_row.scrolledBack();
      });
    });
  }
  const bool fittedNow = !m_fitted;
  m_fitted = true;
  if (fittedNow || before != m_row.itemWidth || stepBefore != m_row.step) emit changed();
}

void DiscBlockModel::clickArrow(bool right) {
  const auto next =
      m_row.clkArrowBtn(right ? AdjustWidthBlock::Side::right : AdjustWidthBlock::Side::left);
  if (next) emit scrollRequested(m_row.offsetOf(*next), 750);
}

void DiscBlockModel::fixHorScrollPos() {
  if (!m_rowAttached) return;
  if (const auto x = m_row.fixHorScrollPos()) emit jumpRequested(*x);
}

void DiscBlockModel::onLoginChanged(bool) {
  GuardedZone::guarded(doRequest());
}

void DiscBlockModel::onPageChanged() {
  if (!m_ctx.curPageName || m_ctx.curPageName() != QLatin1String("discoverPage")) return;
  fixHorScrollPos();
  emit changed();
}

void DiscBlockModel::refreshBlock() {
  if (m_shown && m_rowAttached) {
    emit jumpRequested(0);
    m_row.firstCard = 0;
  }
  emit changed();
  GuardedZone::guarded(doRequest(false));
}

QCoro::Task<> DiscBlockModel::doRequest(bool initRequest) {
  if (m_mod.id < 1 || m_requesting) {
    m_shown = true;
    co_return;
  }
  m_requesting = true;
  if (initRequest) {
    m_shown = false;
    setPending(true);
    emit changed();
  }
  QPointer<DiscBlockModel> self(this);
  const CatalogueRequest request = blockModuleRequest(m_mod.id);
  try {
    const std::optional<CatalogueReply> reply = co_await CatalogueService::get(request);
    if (!self) co_return;
    if (reply && reply->isSuccess()) {
      if (!reply->dataValue()) throw JsonReader::Error("data", "missing");
      m_modItem = SubModInfo::fromJson(*reply->dataValue(), pSrc());
      m_shown = m_modItem->hasData;
      co_await requestSuc();
      if (!self) co_return;
      emit changed();
      LRLog::logInfo(QStringLiteral("discover"), QStringLiteral("block"), QString());
    }
    m_requesting = false;
    setPending(false);
  } catch (const std::exception& e) {
    LRLog::logError(QStringLiteral("discover"), QStringLiteral("block"),
                    QString::fromUtf8(e.what()));
    if (!self) co_return;
    m_shown = false;
    m_requesting = false;
    setPending(false);
    emit changed();
  }
}

QCoro::Task<> DiscBlockModel::requestSuc() {
  QPointer<DiscBlockModel> self(this);
  switch (m_mod.type) {
    case ModType::ranking: {
      // The charts grow aside: a block that refreshes keeps showing its
      // present charts until the new ones have all their rows.
      QList<BangList> charts = m_modItem->bangList.value_or(QList<BangList>{});
      if (charts.size() > kMaxCharts) charts.resize(kMaxCharts);
      int rows = m_rankingRows;
      const int rn = rows + 20;
      std::vector<QCoro::Task<>> fetches;
      for (int i = 0; i < charts.size(); ++i)
        fetches.push_back(fetchMoreSongs(charts, i, rn, rows));
      for (auto& f : fetches) {
        co_await f;
        if (!self) co_return;
      }
      if (rows != kStartRankingRows)
        for (BangList& chart : charts)
          if (chart.musics.size() > rows) chart.musics.resize(rows);
      m_charts = charts;
      m_rankingRows = rows;
      m_blockHeight = rows * 78 + 80;
      m_row = AdjustWidthBlock{};
      m_fitted = false;
      if (!m_charts.isEmpty()) m_row.configure(700.0, 500.0, 2, 2, int(m_charts.size()));
      m_row.gap = 40.0;
      break;
    }
    case ModType::songList:
      m_row = AdjustWidthBlock{};
      m_fitted = false;
      if (m_modItem->songLists && !m_modItem->songLists->isEmpty())
        m_row.configure(180.0, 150.0, 5, 5, int(m_modItem->songLists->size()));
      break;
    case ModType::aiSongList:
      m_row = AdjustWidthBlock{};
      m_fitted = false;
      if (m_modItem->aiBlocks && !m_modItem->aiBlocks->isEmpty())
        m_row.configure(500.0, 330.0, 2, 2, int(m_modItem->aiBlocks->size()));
      break;
    default:
      m_row = AdjustWidthBlock{};
      m_fitted = false;
      break;
  }
  if (m_innerWidth > 0) setInnerWidth(m_innerWidth);
  // The base's completion: a later turn of the event loop.
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

QCoro::Task<> DiscBlockModel::fetchMoreSongs(QList<BangList>& charts, int chart, int rn,
                                             int& rows) {
  QPointer<DiscBlockModel> self(this);
  const qint64 id = charts.at(chart).id;
  try {
    const std::optional<CatalogueReply> reply =
        co_await CatalogueService::get(chartRequest(id, rn));
    if (!self) co_return;
    if (!reply || !reply->isSuccess()) co_return;
    if (!reply->dataValue()) throw JsonReader::Error("data", "missing");
    const RankingData data = RankingData::songFromJson(*reply->dataValue(), pSrc());
    BangList& c = charts[chart];
    const int a = int(c.musics.size());
    const int b = int(data.musics.size());
    const int m = rows;
    if (a >= b) co_return;
    const int upTo = std::min(b, m);
    if (a > upTo) throw std::runtime_error("fewer rows than the chart has");
    for (int i = a; i < upTo; ++i) c.musics.append(data.musics.at(i));
    rows = std::min(int(c.musics.size()), m);
  } catch (const std::exception& e) {
    LRLog::logError(QStringLiteral("discover"), QStringLiteral("ranking"),
                    QString::fromUtf8(e.what()));
    if (self) rows = int(charts.at(chart).musics.size());
  }
}

void DiscBlockModel::openChart(int chart) {
  if (chart < 0 || chart >= m_charts.size() || !m_ctx.push) return;
  const BangList& c = m_charts.at(chart);
  RouteArgs args;
  args.songList = std::make_shared<SongList>(c.id, c.name);
  args.songList->coverImgUrl = c.pic;
  args.songList->type = SongListType::ranking;
  m_ctx.push(QStringLiteral("detailRankingPage"), args);
}

void DiscBlockModel::playChart(int chart, int position) {
  if (chart < 0 || chart >= m_charts.size() || !m_ctx.play) return;
  const BangList& c = m_charts.at(chart);
  auto list = std::make_shared<SongList>(c.id, c.name);
  list->type = SongListType::ranking;
  list->coverImgUrl = c.pic;
  *list->songs = c.musics;
  list->storedMusicCount = int(c.musics.size());
  m_ctx.play(list, position);
}

void DiscBlockModel::openChartArtist(int chart, int position) {
  if (chart < 0 || chart >= m_charts.size() || !m_ctx.push) return;
  const QList<SongPtr>& songs = m_charts.at(chart).musics;
  if (position < 0 || position >= songs.size() || !songs.at(position)) return;
  const SongPtr& song = songs.at(position);
  ArtistPageParam param;
  param.id = song->artistId;
  param.pSrc = song->pSrc;
  RouteArgs args;
  args.artist = param;
  m_ctx.push(QStringLiteral("detailArtistPage"), args);
}

void DiscBlockModel::openItem(int index) {
  if (!m_modItem || !m_ctx.push) return;
  RouteArgs args;
  if (m_mod.type == ModType::songList && m_modItem->songLists && index >= 0 &&
      index < m_modItem->songLists->size()) {
    const SongListInfo& l = m_modItem->songLists->at(index);
    args.songList = std::make_shared<SongList>(l.id, l.name);
    args.songList->sourceType = l.sourceType;
    args.songList->coverImgUrl = l.pic;
    m_ctx.push(QStringLiteral("detailPlaylistPage"), args);
  } else if (m_mod.type == ModType::aiSongList && m_modItem->aiBlocks && index >= 0 &&
             index < m_modItem->aiBlocks->size()) {
    const AIBlockInfo& ai = m_modItem->aiBlocks->at(index);
    args.songList = std::make_shared<SongList>(ai.id, QStringLiteral("ai"));
    args.songList->sourceType = 4;
    args.songList->description = QStringLiteral("DISCOVER ") + Utils::getRomeNum(index + 1);
    args.songList->coverImgUrl = albumPicOf(ai);
    m_ctx.push(QStringLiteral("detailAIPage"), args);
  }
}

void DiscBlockModel::playItem(int index) {
  if (!m_modItem) return;
  if (m_mod.type == ModType::songList && m_modItem->songLists && index >= 0 &&
      index < m_modItem->songLists->size())
    GuardedZone::guarded(DiscPlay::playBySongList(m_modItem->songLists->at(index), pSrc(), m_ctx));
  else if (m_mod.type == ModType::aiSongList)
    GuardedZone::guarded(playAiSongs(index));
}

void DiscBlockModel::openTitle() {
  if (m_ctx.push) m_ctx.push(QStringLiteral("songlistAggregationPage"), {});
}

QCoro::Task<> DiscBlockModel::playAiSongs(int index) {
  if (!m_modItem || !m_modItem->aiBlocks || index < 0 || index >= m_modItem->aiBlocks->size())
    co_return;
  const AIBlockInfo ai = m_modItem->aiBlocks->at(index);
  const QString src = pSrc();
  const DiscContext ctx = m_ctx;
  auto list = std::make_shared<SongList>(index, QStringLiteral("ai"));
  list->type = SongListType::ai;
  list->coverImgUrl = albumPicOf(ai);
  *list->songs = ai.songs;
  const CatalogueRequest request = aiDetailRequest(ai.id);
  try {
    std::optional<CatalogueReply> reply;
    if (ctx.underLoading)
      reply = co_await ctx.underLoading(request);
    else
      reply = co_await CatalogueService::get(request);
    if (reply && reply->dataValue()) {
      const JsonReader::Json* music = JsonReader::optArray(*reply->dataValue(), "musicList");
      if (music && !music->empty())
        for (std::size_t i = list->songs->size(); i < music->size(); ++i)
          list->songs->append(Song::fromJson((*music)[i], std::nullopt, src));
    }
    if (ctx.play) ctx.play(list, 0);
  } catch (const std::exception& e) {
    LRLog::logError(QStringLiteral("disc"), QStringLiteral("ai"),
                    QStringLiteral("fetch err : ") + QString::fromUtf8(e.what()));
  }
}
