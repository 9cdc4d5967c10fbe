#include "home/left_menu/purchased_page/purchased_music_page.h"

#include <QColor>
#include <exception>

#include "data/catalogue_log.h"
#include "data/catalogue_records.h"
#include "data/recommend_info.h"
#include "eventbus/event_bus.h"
#include "extensions/guarded_zone.h"
#include "log/lr_log.h"
#include "models/playback/play_list_model.h"
#include "models/playlist/my_playlist_source.h"
#include "models/provider_store.h"
#include "route/route_control_manager.h"
#include "utils/debug_print.h"
#include "utils/json_reader.h"
#include "widget/song_item/song_rows_model.h"
#include "widget/song_item/song_view_data.h"
#include "widget/song_item/song_view_theme.h"

namespace {

const char* const kAlbumTitle = "数字专辑";
const char* const kSongTitle = "单曲";

PurchasedTabModel::Hooks purchasedTabHooks() {
  PurchasedTabModel::Hooks h;
  h.request = [](CatalogueRequest r) { return CatalogueService::get(std::move(r)); };
  h.userId = [] { return MyPlaylistSource::getInstance().userId(); };
  h.userName = [] { return MyPlaylistSource::getInstance().userName(); };
  h.userIcon = [] { return MyPlaylistSource::getInstance().userIcon(); };
  h.play = [](const SongListPtr& list, int i) {
    if (!Store::playListModel) {
      LRLog::logError(QStringLiteral("DetailPage"), QString::fromUtf8("已购音乐"),
                      QStringLiteral("no play list model: the purchased song does not play"));
      return;
    }
    Store::playListModel->playFromList(list, i);
  };
  return h;
}

}  // namespace

bool purchased::hasMore(int loadedPages, qint64 size) {
  return loadedPages < size / kPageSize + 1;
}

QString purchased::queryText(const QList<QPair<QString, QString>>& query) {
  QStringList parts;
  for (const auto& [k, v] : query) parts << k + QStringLiteral(": ") + v;
  return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

PurchasedTabModel::PurchasedTabModel(Kind kind, RouteControlManager* history, Hooks hooks,
                                     QObject* parent)
    : ThemeState(parent), m_kind(kind), m_history(history), m_hooks(std::move(hooks)) {
  initState(nullptr, history);
  m_currentTab = title();
  if (m_kind == Kind::songs) {
    m_rows = new SongRowsModel(this);
    m_rows->setPageSource(QString::fromUtf8("已购->单曲"));
    m_rows->setPlayHandler([this](int row) { jumpToPlayingView(row); });
  }
  // The refresher asks for the next page only once the page before has
  // answered: the view may report its end while the first page loads.
  connect(&m_refresher, &RefreshController::loadRequested, this, [this] {
    if (m_inFlight) return;
    GuardedZone::guarded(doRequest(false));
  });
  GuardedZone::guarded(doRequest(true));
}

PurchasedTabModel::~PurchasedTabModel() {
  dispose();
}

QString PurchasedTabModel::title() const {
  return QString::fromUtf8(m_kind == Kind::albums ? kAlbumTitle : kSongTitle);
}

QString PurchasedTabModel::pageName() const {
  return QString::fromUtf8("已购音乐->") + title();
}

int PurchasedTabModel::count() const {
  return m_kind == Kind::albums ? int(m_albums.size()) : int(m_songs.size());
}

QVariantList PurchasedTabModel::albumValues() const {
  QVariantList out;
  for (const SongListPtr& l : m_albums) out.append(QVariant::fromValue(l));
  return out;
}

QObject* PurchasedTabModel::rowsObject() const {
  return m_rows;
}

void PurchasedTabModel::setCurrentTab(const QString& title) {
  m_currentTab = title;
  emit rebuild();
}

void PurchasedTabModel::onPageChanged() {
  const QString current = m_history ? m_history->curPageName() : QString();
  if (current != QLatin1String("purchasedMusicPage") || m_currentTab != title()) return;
  debugPrint(QStringLiteral("purchasedMusicPage:") + current);
  refreshData();
}

void PurchasedTabModel::refreshData() {
  ++m_generation;
  m_albums.clear();
  m_songs.clear();
  m_loadedPages = 0;
  if (m_rows) {
    m_shownList.reset();
    m_rows->setListPtr(nullptr);
  }
  emit rebuild();
  GuardedZone::guarded(doRequest(true));
}

void PurchasedTabModel::retry() {
  GuardedZone::guarded(doRequest(true));
}

void PurchasedTabModel::fail(const QList<QPair<QString, QString>>& query, const QString& error,
                             bool initRequest) {
  const bool albums = m_kind == Kind::albums;
  LRLog::logError(albums ? QStringLiteral("DetailAlbumPage") : QStringLiteral("DetailPage"),
                  QString::fromUtf8("已购音乐"),
                  QString::fromUtf8(albums ? "getList - 已购买-专辑 - param:"
                                           : "getList - 已购买-单曲 - param:") +
                      purchased::queryText(query) + QStringLiteral(" - err:") + error);
  if (initRequest)
    m_loader.set(LoaderState::Failed);
  else
    m_refresher.loadFailed();
  emit rebuild();
}

void PurchasedTabModel::afterPage(qint64 size) {
  if (purchased::hasMore(m_loadedPages, size))
    m_refresher.loadComplete();
  else
    m_refresher.loadNoData();
  m_loader.set(count() > 0 ? LoaderState::Succeed : LoaderState::NoData);
  emit rebuild();
}

QCoro::Task<> PurchasedTabModel::doRequest(bool initRequest) {
  QPointer<PurchasedTabModel> self(this);
  const quint64 generation = m_generation;
  const bool albums = m_kind == Kind::albums;
  const QList<QPair<QString, QString>> query{queryPair("rn", purchased::kPageSize),
                                             queryPair("pn", m_loadedPages + 1)};
  const CatalogueRequest request =
      makeCatalogueRequest(albums ? QStringLiteral("ucenter/pay/album/purchasedList")
                                  : QStringLiteral("ucenter/pay/album/music/purchasedList"),
                           query);
  std::optional<CatalogueReply> reply;
  ++m_inFlight;
  if (m_hooks.request) reply = co_await m_hooks.request(request);
  if (!self) co_return;
  --m_inFlight;
  if (generation != m_generation) co_return;
  try {
    if (!m_hooks.request) throw std::runtime_error("no service requester");
    if (!reply) throw std::runtime_error("no answer from the music service");
    if (!albums && !reply->isSuccess()) throw std::runtime_error("result.code not 200");
    const JsonReader::Json* data = reply->dataValue();
    if (!data) throw std::runtime_error("answer without data");
    const char* key = albums ? "albumList" : "musicList";
    const JsonReader::Json& list = JsonReader::getArray(*data, key);
    const qint64 size = JsonReader::getOr<qint64>(*data, "size", 0);
    if (albums) {
      QList<SongListPtr> read;
      CatalogueLog::forEachRecord(
          list, key, QStringLiteral("purchased"), [&](const JsonReader::Json& entry) {
            read.append(
                std::make_shared<SongList>(SongList::fromAlbumInfo(AlbumInfo::fromJson(entry))));
          });
      if (!read.isEmpty()) {
        m_albums.append(read);
        ++m_loadedPages;
      }
    } else {
      QList<SongPtr> read;
      CatalogueLog::forEachRecord(list, key, QStringLiteral("purchased"),
                                  [&](const JsonReader::Json& entry) {
                                    read.append(Song::fromJson(entry, QString(), pageName()));
                                  });
      if (!read.isEmpty()) {
        m_songs.append(read);
        ++m_loadedPages;
        // The rows show the loaded songs; playing builds its own list.
        m_shownList = std::make_shared<SongList>();
        m_shownList->songs->append(m_songs);
        m_rows->setListPtr(m_shownList);
      }
    }
    afterPage(size);
  } catch (const std::exception& e) {
    fail(query, QString::fromUtf8(e.what()), initRequest);
  }
}

void PurchasedTabModel::jumpToPlayingView(int i) {
  if (i < 0 || i >= m_songs.size()) return;
  auto list = std::make_shared<SongList>(SongListIds::kAdHoc, QString::fromUtf8("已购单曲"));
  list->lSrc = QString::fromUtf8("已购->单曲");
  list->type = SongListType::song;
  const qint64 uid = m_hooks.userId ? m_hooks.userId() : -1;
  const QString name = m_hooks.userName ? m_hooks.userName() : QString();
  list->creatorName = name.isEmpty() ? QString::fromUtf8("未登录") : name;
  list->creatorIcon = m_hooks.userIcon ? m_hooks.userIcon() : QString();
  list->creatorId = uid;
  list->description.clear();
  list->storedMusicCount = int(m_songs.size());
  list->songs->append(m_songs);
  list->recommendInfo = RecommendInfo(RecommendFrom::paidSong);
  emit rebuild();
  if (m_hooks.play) m_hooks.play(list, i);
}

PurchasedMusicPageModel::PurchasedMusicPageModel(QObject* parent)
    : PurchasedMusicPageModel(RouteControlManager::instance(), purchasedTabHooks(), parent) {}

PurchasedMusicPageModel::PurchasedMusicPageModel(RouteControlManager* history,
                                                 PurchasedTabModel::Hooks hooks, QObject* parent)
    : ThemeState(parent) {
  initState(nullptr, history);
  m_album = new PurchasedTabModel(PurchasedTabModel::Kind::albums, history, hooks, this);
  m_song = new PurchasedTabModel(PurchasedTabModel::Kind::songs, history, hooks, this);
  // Only the selected tab reloads when the page comes back: both start on
  // the first tab's title.
  selectTab(0);
}

PurchasedMusicPageModel::~PurchasedMusicPageModel() {
  dispose();
}

QStringList PurchasedMusicPageModel::tabTitles() const {
  return {QString::fromUtf8(kAlbumTitle), QString::fromUtf8(kSongTitle)};
}

bool PurchasedMusicPageModel::darkLook() const {
  return SongViewTheme::isDarkLook();
}

void PurchasedMusicPageModel::selectTab(int i) {
  if (i < 0 || i > 1) return;
  const QString title = tabTitles().at(i);
  m_album->setCurrentTab(title);
  m_song->setCurrentTab(title);
  if (m_tabIndex == i) return;
  m_tabIndex = i;
  emit tabChanged();
  emit rebuild();
}

QColor PurchasedMusicPageModel::tabColor(int i) const {
  if (i == m_tabIndex) return darkLook() ? QColor(Qt::white) : QColor(Qt::black);
  return QColor::fromRgba(darkLook() ? 0xCCFFFFFF : 0xCC000000);
}

void PurchasedMusicPageModel::playSong(int i) {
  m_song->jumpToPlayingView(i);
}
