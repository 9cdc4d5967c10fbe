/*
 * Feeds the player bar: the current song's title, cover and artists, layout widths, the play-mode
 * icon, the drag mask text and the control actions. The song comes from a CurrentSongWatch on the
 * queue, and everything else is read live from MusicModel, the navigation hooks and the stores.
 * The getters compute on each read, so the constructor's job is to link every source to the right
 * notify signal. Navigation goes through playerBarNavigation() when it provides a hook; otherwise
 * the model emits a request signal or uses its own m_homeIndex.
 */
#include "home/player_bar/player_bar_model.h"

#include <QDebug>
#include <QFontMetricsF>
#include <chrono>

#include "config/global_config.h"
#include "data/lyric_data.h"
#include "desktop_lyric/desktop_lyric_page.h"
#include "eventbus/events.h"
#include "extensions/guarded_zone.h"
#include "log/lr_log.h"
#include "models/ad/zel_ad_free_play_model.h"
#include "models/ad/zel_paid_free_listen_card_model.h"
#include "models/music_model.h"
#include "models/playback/current_song_watch.h"
#include "models/provider_store.h"
#include "models/user_model.h"
#include "pages/dialog/qr_free_time_model.h"
#include "route/page_routers.h"
#include "theme/skin_color.h"
#include "utils/sp_util.h"
#include "utils/string_extension.h"
#include "utils/utils.h"
#include "widget/free_time_indicator_progress.h"
#include "widget/music_signals.h"
#include "widget/song_item/song_view_data.h"

namespace {

// Home page indices: 1 is the full play page, 0 the home view.
constexpr int kPlayPage = 1;
constexpr int kHome = 0;

}  // namespace

PlayerBarModel::PlayerBarModel(PlayListModel* queue, MusicModel* music, QObject* parent)
    : QObject(parent), m_queue(queue), m_music(music) {
  m_watch = std::make_unique<CurrentSongWatch>(m_queue.data(), this, [this] { onSongChange(); });
  if (m_queue) {
    // shownMode depends on the queue's current list, so a queue change re-notifies the mode.
    connect(m_queue, &PlayListModel::changed, this, &PlayerBarModel::modeChanged);
  }
  if (m_music) {
    // The mode and the preview state are MusicModel's.
    onMusicChanged(m_music.data(), this, music_values::playMode, [this] { emit modeChanged(); });
    // A preview change can show or hide the preview tag, which changes titleRoom and therefore
    // layout.
    onMusicChanged(m_music.data(), this, music_values::isAudition,
                   [this] { emit layoutChanged(); });
    onMusicChanged(m_music.data(), this, music_values::playing, [this] { emit playingChanged(); });
  }
  // The preview tag follows the free-time indicator's models.
  if (Store::userModel)
    connect(Store::userModel, &UserModel::changed, this, &PlayerBarModel::layoutChanged);
  if (Store::zelAdFreePlayModel)
    connect(Store::zelAdFreePlayModel, &ZelAdFreePlayModel::changed, this,
            &PlayerBarModel::layoutChanged);
  if (Store::paidFreeListenCardModel)
    connect(Store::paidFreeListenCardModel, &ZelPaidFreeListenCardModel::changed, this,
            &PlayerBarModel::layoutChanged);
  // The subscriptions are held as members; the handlers only re-emit signals. The theme maps to
  // homeIndexChanged because palette and translucent notify on it.
  m_windowSize = eventBus().on<WindowSizeEvent>(
      this, [this](const WindowSizeEvent&) { emit layoutChanged(); });
  m_deskLyric = eventBus().on<ShowDeskLyric>(
      this, [this](const ShowDeskLyric&) { emit deskLyricShownChanged(); });
  m_theme = eventBus().on<ThemeChangeEvent>(
      this, [this](const ThemeChangeEvent&) { emit homeIndexChanged(); });
}

PlayerBarModel::PlayerBarModel(QObject* parent)
    : PlayerBarModel(Store::playListModel, Store::musicModel, parent) {}

PlayerBarModel::~PlayerBarModel() = default;

void PlayerBarModel::onSongChange() {
  // This runs only on the first notification of the run, whatever song it carries.
  if (m_firstChangePending) {
    m_firstChangePending = false;
    // Reopens the window left open at the last exit. When the user has
    // opened it in this run before the first notification, the preference
    // already says so and the toggle would hide it again.
    if (SpUtil::getBool(QStringLiteral("deskLyricShow"), false) &&
        !DesktopLyricLink::isLyricWindowShown())
      GuardedZone::guarded(
          []() -> QCoro::Task<> { co_await DesktopLyricLink::toggleLyricWindow(true); }());
  }
  const SongPtr current = m_watch->current();
  // Repeated notifications for the same song pointer emit nothing.
  if (current != m_song) {
    m_song = current;
    emit songChanged();
    emit layoutChanged();
  }
}

QString PlayerBarModel::title() const {
  // Cut: the title scrolls, and that must not cost with its length.
  return m_song ? StringExt::shownText(m_song->name) : QString();
}

QUrl PlayerBarModel::cover() const {
  // Without a song or a cover address the bar shows the local record icon.
  if (!m_song || m_song->albumPic120.isEmpty())
    return QUrl(QStringLiteral("qrc:/lirra/assets/images/playlistIcon/localmusic_record.svg"));
  return QUrl(m_song->albumPic120);
}

bool PlayerBarModel::titleClickable() const {
  return m_song && m_song->albumId > 0;
}

bool PlayerBarModel::vipTagShown() const {
  return m_song && m_song->isShowVipIcon();
}

QVariantList PlayerBarModel::artists() const {
  return song_view::artistEntries(m_song);
}

QString PlayerBarModel::artistText() const {
  return song_view::artistText(m_song);
}

double PlayerBarModel::roomFor(double windowWidth) {
  // The width is truncated before the halving. Example: 1201 becomes 600, minus 250 gives 350. A
  // width of 400 gives -50, so 150 is used.
  const double a = double(qint64(windowWidth) / 2) - 250;
  return a > 0 ? a : 150;
}

double PlayerBarModel::roomA() const {
  return roomFor(Utils::width());
}

bool PlayerBarModel::previewTagShown() const {
  // A navigation hook, when set, decides whether free time shows; otherwise the global check does.
  const bool freeTime = playerBarNavigation().isShowFreeTime
                            ? playerBarNavigation().isShowFreeTime()
                            : ::isShowFreeTime();
  return freeTime && m_song && m_music && m_music->isAudition();
}

double PlayerBarModel::titleRoom() const {
  // Example: room A 350 with both tags shown gives 350 − 120 − 18 − 25 = 187.
  return roomA() - (previewTagShown() ? 120 : 0) - (vipTagShown() ? 18 : 0) - 25;
}

QFont PlayerBarModel::titleFont() const {
  QFont f;
  f.setPixelSize(14);
  f.setWeight(QFont::Medium);
  return f;
}

QFont PlayerBarModel::artistFont() const {
  QFont f;
  f.setPixelSize(12);
  f.setWeight(QFont::Light);
  return f;
}

double PlayerBarModel::textWidth(const QString& text, const QFont& font) {
  return QFontMetricsF(font).horizontalAdvance(text);
}

bool PlayerBarModel::titleScrolls() const {
  // The negated comparison makes equal widths count as scrolling.
  return !(titleRoom() > textWidth(title(), titleFont()) + 2);
}

bool PlayerBarModel::artistScrolls() const {
  if (!m_song) return false;
  return !(roomA() > textWidth(m_song->artistFix(), artistFont()));
}

int PlayerBarModel::shownMode() const {
  const int mode = m_music ? m_music->playMode() : 0;
  const bool stream =
      m_queue && m_queue->currentList() && m_queue->currentList()->isRecommendStream;
  // In a recommend stream every mode except 1 shows as 0. A shuffle mode of 2 therefore shows the
  // repeat icon.
  return stream && mode != 1 ? 0 : mode;
}

QString PlayerBarModel::modeIcon() const {
  switch (shownMode()) {
    case 1:
      return QStringLiteral("playbar/playbar_mode_single.svg");
    case 2:
      return QStringLiteral("playbar/playbar_mode_shuffle.svg");
    default:
      return QStringLiteral("playbar/playbar_mode_repeat.svg");
  }
}

bool PlayerBarModel::deskLyricShown() const {
  return DesktopLyricLink::isLyricWindowShown();
}

bool PlayerBarModel::playPageShown() const {
  return homeIndex() == kPlayPage;
}

int PlayerBarModel::homeIndex() const {
  // A navigation hook overrides the stored index, so setHomeIndex has no visible effect while the
  // hook is set.
  return playerBarNavigation().homeIndex ? playerBarNavigation().homeIndex() : m_homeIndex;
}

void PlayerBarModel::setHomeIndex(int index) {
  if (index == m_homeIndex) return;
  m_homeIndex = index;
  emit homeIndexChanged();
}

void PlayerBarModel::changeHomeIndex(int index) {
  // With no hook the request goes out as a signal for the view to act on.
  if (playerBarNavigation().changeHomeIndex)
    playerBarNavigation().changeHomeIndex(index);
  else
    emit changeHomeIndexRequested(index);
}

QString PlayerBarModel::dragTextFor(qint64 position, qint64 length) {
  using std::chrono::milliseconds;
  // Positions are padded to two digits below 100 minutes (6000000 ms) and to three at or above it.
  const int width = length < 100LL * 60 * 1000 ? 2 : 3;
  const std::string pos = lyric_data::formatTimeDur(milliseconds(position), width);
  const std::string total = lyric_data::formatTimeDur(milliseconds(length));
  // The total comes first, then the position under the thumb.
  return QString::fromStdString(total) + QStringLiteral(" / ") + QString::fromStdString(pos);
}

void PlayerBarModel::tapCover() {
  changeHomeIndex(playPageShown() ? kHome : kPlayPage);
  // Emitted here as well, because with a navigation hook the index changes outside this model and
  // no notify would reach the bar.
  emit homeIndexChanged();
}

void PlayerBarModel::tapTitle() {
  if (!titleClickable()) return;
  // The play page is left before opening the album, so the album page is not hidden under it.
  if (homeIndex() == kPlayPage) {
    changeHomeIndex(kHome);
    emit homeIndexChanged();
  }
  auto album = std::make_shared<SongList>(m_song->albumId, QStringLiteral("album"));
  album->sourceType = 6;
  RouteArgs args;
  args.songList = album;
  pushInnerNamed(QStringLiteral("detailAlbumPage"), args);
}

void PlayerBarModel::tapArtist(int index) {
  // The index comes from the view and is checked against the artist list before use.
  if (!m_song || index < 0 || index >= m_song->artists->size()) return;
  if (playPageShown()) {
    changeHomeIndex(kHome);
    emit homeIndexChanged();
  }
  ArtistPageParam param;
  // An artist without an id opens with id 0.
  param.id = m_song->artists->at(index).id.value_or(0);
  param.pSrc = QStringLiteral("播控栏");
  RouteArgs args;
  args.artist = param;
  pushInnerNamed(QStringLiteral("detailArtistPage"), args);
}

void PlayerBarModel::tapPreviewTag() {
  // A navigation hook replaces the dialog entirely.
  if (playerBarNavigation().openFreeTimeDialog) {
    playerBarNavigation().openFreeTimeDialog();
    return;
  }
  // The unlock dialog of the free listening time; refused (logged) while
  // another dialog of its kind is on top.
  if (!QrFreeTimeModel::open(FreeTimeType::freeTime))
    LRLog::logError("PlayerBar", "tapPreviewTag", "the unlock dialog was not opened");
}

void PlayerBarModel::togglePlayMode() {
  if (!m_music) return;
  const int mode = m_music->nextPlayMode(m_music->playMode());
  eventBus().fire(PlayModeEvent());
  // Logs the mode returned by nextPlayMode for the current mode; the view refreshes through
  // modeChanged.
  LRLog::logInfo(QStringLiteral("playerBar"), QString(),
                 QStringLiteral("更新播放模式=") + QString::number(mode));
  emit modeChanged();
}

void PlayerBarModel::toggleDeskLyric() {
  GuardedZone::guarded(
      []() -> QCoro::Task<> { co_await DesktopLyricLink::toggleLyricWindow(false); }());
}

void PlayerBarModel::openQueue() {
  if (playerBarNavigation().openEndDrawer)
    playerBarNavigation().openEndDrawer();
  else
    emit openEndDrawerRequested();
}

void PlayerBarModel::onProgressDragChanged(bool dragging) {
  if (dragging == m_dragging) return;
  m_dragging = dragging;
  emit dragChanged();
}

void PlayerBarModel::onProgressDragUpdate(double fraction, double position, double length) {
  m_dragFraction = fraction;
  m_dragText = dragTextFor(qint64(position), qint64(length));
  emit dragChanged();
}

QVariantMap PlayerBarModel::palette() const {
  QVariantMap out;
  for (const QString& name : skin_color::tokenNames())
    out.insert(name, QColor::fromRgba(skin_color::token(name).value_or(0)));
  return out;
}

bool PlayerBarModel::translucent() const {
  return GlobalConfig::isRecommendPage() || playPageShown();
}

bool PlayerBarModel::playing() const {
  return m_music && m_music->playing();
}

QVariant PlayerBarModel::songValue() const {
  return QVariant::fromValue(m_song);
}

void PlayerBarModel::previous() {
  if (m_music) GuardedZone::guarded(m_music->prePlay());
}

void PlayerBarModel::togglePlay() {
  if (m_music) m_music->togglePlay();
}

void PlayerBarModel::next() {
  // Marks the skip as manual and not caused by a failure.
  if (m_music) GuardedZone::guarded(m_music->nextMusic(/*failed=*/false, /*manual=*/true));
}
