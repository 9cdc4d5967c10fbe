#include "desktop_lyric/desktop_lyric_page.h"

#include <QDebug>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QQuickWindow>
#include <QScreen>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "config/global_config.h"
#include "data/lyric_data.h"
#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "log/lr_log.h"
#include "models/music_model.h"
#include "models/playback/play_list_model.h"
#include "models/playback/song_info_ext.h"
#include "models/playlist/my_play_list_util.h"
#include "models/provider_store.h"
#include "models/user_model.h"
#include "utils/sp_util.h"
#include "widget/music_signals.h"

namespace {

QPointer<toolkit::EngineInstance> gController;
bool gShown = false;
int gMainWindowId = 0;
DesktopLyricLink::Facility gFacility;
// The player's last values as sent, so that a notification that changed
// neither sends nothing.
qint64 gLastPosition = -1;
bool gLastPlaying = false;
QPointer<QObject> gListenerContext;

QList<desk_lyric::DisplayArea> screenDisplays() {
  QList<desk_lyric::DisplayArea> out;
  for (QScreen* s : QGuiApplication::screens())
    out.append({QRectF(s->geometry()), QRectF(s->availableGeometry())});
  return out;
}

double mainWindowRatio() {
  if (auto* main = toolkit::EngineHost::instance(gMainWindowId))
    return main->window()->devicePixelRatio();
  if (QScreen* s = QGuiApplication::primaryScreen()) return s->devicePixelRatio();
  return 1;
}

QList<desk_lyric::DisplayArea> displays() {
  return gFacility.displays ? gFacility.displays() : screenDisplays();
}

int fontSizePref() {
  return int(SpUtil::getInt(QStringLiteral("deskLyricFontSize"), desk_lyric::kDefaultFontSize));
}

QString fontColorPref() {
  return SpUtil::getString(QStringLiteral("deskLyricFontColor"),
                           QString::fromLatin1(desk_lyric::kDefaultFontColor));
}

bool openFLPref() {
  return SpUtil::getBool(QStringLiteral("desk_lyric_open_fl"), true);
}

SongPtr currentSong() {
  return Store::playListModel ? Store::playListModel->getCurrentSong() : SongPtr();
}

bool isPlaying() {
  return Store::musicModel && Store::musicModel->playing();
}

bool isLiked() {
  return Store::playListModel && Store::playListModel->bCheckInMyCollectSongList(currentSong());
}

std::string linesJson(const std::vector<LyricLine>& lines) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const LyricLine& l : lines) a.push_back(l.toJson());
  return a.dump();
}

QString creationJson(bool isAutoShow) {
  const SongPtr song = currentSong();
  nlohmann::ordered_json j;
  j["fontSize"] = fontSizePref();
  j["fontColor"] = fontColorPref().toStdString();
  j["isPlay"] = isPlaying();
  j["isLike"] = isLiked();
  j["isFL"] = bool(song && song->lyricData && song->lyricData->hasTranslation);
  j["isOpenFL"] = openFLPref();
  j["isAutoShow"] = isAutoShow;
  if (!song)
    j["lyric"] = "null";
  else
    j["lyric"] =
        linesJson(song->lyricData ? song->lyricData->lyricData(false) : std::vector<LyricLine>());
  return QString::fromStdString(j.dump());
}

void send(const QString& method, const QVariant& argument) {
  if (!gController) return;
  toolkit::WindowMessenger::post(gMainWindowId, gController->windowId(), method, argument);
}

[[noreturn]] void refuse(const QString& method, const QString& why) {
  LRLog::logInfo(QStringLiteral("deskLyric"), method, QStringLiteral("refused: ") + why);
  throw std::invalid_argument(("lyric message " + method + ": " + why).toStdString());
}

// The main window back in front: out of the task bar when minimised (a
// maximised one stays maximised; QWindow::show() would make it normal),
// shown when hidden, raised and active.
void bringBackMainWindow() {
  auto* main = toolkit::EngineHost::instance(gMainWindowId);
  QWindow* w = main ? main->window() : nullptr;
  if (!w) return;
  if (w->windowStates() & Qt::WindowMinimized)
    w->setWindowStates(w->windowStates() & ~Qt::WindowMinimized);
  w->setVisible(true);
  w->raise();
  w->requestActivate();
}

bool isNumber(const QVariant& v) {
  const int t = v.typeId();
  return (t == QMetaType::Double && std::isfinite(v.toDouble())) || t == QMetaType::Int ||
         t == QMetaType::LongLong;
}

bool isInt(const QVariant& v) {
  return v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong;
}

void onPlayerChanged() {
  MusicModel* m = Store::musicModel;
  if (!m) return;
  if (m->position() != gLastPosition) {
    gLastPosition = m->position();
    DesktopLyricLink::sendDeskLyricPosition(gLastPosition);
  }
  if (m->playing() != gLastPlaying) {
    gLastPlaying = m->playing();
    DesktopLyricLink::sendDeskLyricPlaying(gLastPlaying);
  }
}

}  // namespace

void DesktopLyricLink::setFacility(Facility facility) {
  gFacility = std::move(facility);
}

void DesktopLyricLink::install(int mainWindowId) {
  gMainWindowId = mainWindowId;
  QObject* context = toolkit::EngineHost::instance(mainWindowId);
  toolkit::WindowMessenger::setHandler(mainWindowId, context ? context : qApp, handleMessage);
  SongExt::setDeskLyricSender([](bool hasTranslation, std::vector<LyricLine> lines) {
    sendDeskLyricData(hasTranslation, lines);
  });
  MyPlayListUtil::setDeskLyricLikeNotifier([] { sendDeskLyricMusicLikeStatus(); });
  listenToPlayer();
}

void DesktopLyricLink::listenToPlayer() {
  if (Store::musicModel && gListenerContext != Store::musicModel) {
    gListenerContext = Store::musicModel;
    gLastPosition = Store::musicModel->position();
    gLastPlaying = Store::musicModel->playing();
    onMusicChanged(Store::musicModel, Store::musicModel,
                   music_values::position | music_values::playing, onPlayerChanged);
  }
}

toolkit::EngineInstance* DesktopLyricLink::controller() {
  return gController.data();
}

bool DesktopLyricLink::isLyricWindowShown() {
  return gShown;
}

QVariantMap DesktopLyricLink::creationArguments(bool isAutoShow) {
  QJsonParseError err;
  return QJsonDocument::fromJson(creationJson(isAutoShow).toUtf8(), &err).object().toVariantMap();
}

QCoro::Task<bool> DesktopLyricLink::toggleLyricWindow(bool isAutoShow) {
  bool result = false;
  if (gShown) {
    if (gController) gController->hide();
    gShown = false;
    result = false;
  } else {
    const double savedX = SpUtil::getDouble(QStringLiteral("deskLyricX"), -1);
    const double savedY = SpUtil::getDouble(QStringLiteral("deskLyricY"), -1);
    const double savedRatio = SpUtil::getDouble(QStringLiteral("deskLyricDevicePixelRatio"), 1);
    const int fontSize = fontSizePref();
    const desk_lyric::Placement place =
        desk_lyric::placeWindow(savedX, savedY, fontSize, displays());
    double ratio = savedRatio;
    if (place.usedDefault) {
      ratio = gFacility.mainDevicePixelRatio ? gFacility.mainDevicePixelRatio() : mainWindowRatio();
      SpUtil::setDouble(QStringLiteral("deskLyricDevicePixelRatio"), ratio);
    }
    if (!gController) {
      gController = toolkit::EngineHost::createWindow(creationJson(isAutoShow));
      if (gController) {
        // Not resizable: the lyric window sizes itself to its font.
        QQuickWindow* w = gController->window();
        w->setMinimumSize(place.frame.size().toSize());
        w->setMaximumSize(place.frame.size().toSize());
      }
    }
    if (gController) {
      // Frames are in logical coordinates here; the ratio is kept for
      // the preference only.
      QQuickWindow* w = gController->window();
      w->setMinimumSize(QSize(0, 0));
      w->setMaximumSize(QSize(16777215, 16777215));
      w->setGeometry(place.frame.toRect());
      w->setMinimumSize(place.frame.size().toSize());
      w->setMaximumSize(place.frame.size().toSize());
      gController->show();
      gShown = true;
      result = true;
    } else {
      LRLog::logError(QStringLiteral("deskLyric"), QStringLiteral("toggle"),
                      QStringLiteral("the lyric window could not be created"));
    }
    Q_UNUSED(ratio);
  }
  auto store = SpUtil::setBool(QStringLiteral("deskLyricShow"), result);
  co_await store;
  eventBus().fire(ShowDeskLyric());
  co_return result;
}

void DesktopLyricLink::closeWindow() {
  if (gController) gController->close();
  gShown = false;
}

void DesktopLyricLink::sendDeskLyricData(bool isFL, const std::vector<LyricLine>& lines) {
  if (!gController) return;
  QVariantMap m;
  m.insert(QStringLiteral("fontSize"), fontSizePref());
  m.insert(QStringLiteral("fontColor"), fontColorPref());
  m.insert(QStringLiteral("isFL"), isFL);
  m.insert(QStringLiteral("isOpenFL"), openFLPref());
  m.insert(QStringLiteral("lyric"), QString::fromStdString(linesJson(lines)));
  m.insert(QStringLiteral("isPlay"), isPlaying());
  m.insert(QStringLiteral("isLike"), isLiked());
  send(QStringLiteral("desk_lyric"), m);
}

void DesktopLyricLink::sendDeskLyricPosition(qint64 ms) {
  if (!gShown) return;
  send(QStringLiteral("position"), QVariant(qlonglong(ms)));
}

void DesktopLyricLink::sendDeskLyricPlaying(bool playing) {
  send(QStringLiteral("playStatus"), playing);
}

void DesktopLyricLink::sendDeskLyricMusicLikeStatus() {
  send(QStringLiteral("likeChange"), QVariantMap{{QStringLiteral("isLike"), isLiked()}});
}

void DesktopLyricLink::sendDeskLyricSetting() {
  QVariantMap m;
  m.insert(QStringLiteral("fontSize"), fontSizePref());
  m.insert(QStringLiteral("fontColor"), fontColorPref());
  m.insert(QStringLiteral("isOpenFL"), openFLPref());
  send(QStringLiteral("desk_lyric_setting"), m);
}

QCoro::Task<QVariant> DesktopLyricLink::handleMessage(toolkit::WindowCall call) {
  const QString& m = call.method;
  const QVariant& arg = call.argument;
  if (!gController || call.senderId != gController->windowId())
    refuse(m, QStringLiteral("sender %1 is not the lyric window").arg(call.senderId));
  const bool noArgument = arg.typeId() == QMetaType::QString && arg.toString().isEmpty();
  if (m == QLatin1String("nextSong") || m == QLatin1String("preSong") ||
      m == QLatin1String("playSong") || m == QLatin1String("close") || m == QLatin1String("home")) {
    if (!noArgument) refuse(m, QStringLiteral("the argument is not an empty text"));
  }
  if (m == QLatin1String("nextSong")) {
    if (Store::musicModel) co_await Store::musicModel->nextMusic(/*failed=*/false, /*manual=*/true);
  } else if (m == QLatin1String("preSong")) {
    if (Store::musicModel) co_await Store::musicModel->prePlay();
  } else if (m == QLatin1String("playSong")) {
    if (Store::musicModel) Store::musicModel->togglePlay();
  } else if (m == QLatin1String("likeSong")) {
    if (arg.typeId() != QMetaType::Bool) refuse(m, QStringLiteral("the argument is not a bool"));
    if (!Store::userModel || !Store::userModel->isLogin()) bringBackMainWindow();
    // The argument is the like state the lyric window shows, so the
    // click flips it. Without the home body or a current song nothing
    // happens.
    SongPtr current = GlobalConfig::rootContext() ? currentSong() : SongPtr();
    if (current) {
      QList<SongPtr> songs;
      songs.append(current);
      co_await MyPlayListUtil::submitMyCollectSong(!arg.toBool(), songs);
    }
  } else if (m == QLatin1String("close")) {
    gShown = false;
    if (gController) gController->hide();
    co_await SpUtil::setBool(QStringLiteral("deskLyricShow"), false);
    eventBus().fire(ShowDeskLyric());
  } else if (m == QLatin1String("home")) {
    bringBackMainWindow();
  } else if (m == QLatin1String("changeFontColor")) {
    if (arg.typeId() != QMetaType::QString || !desk_lyric::themeColor(arg.toString()))
      refuse(m, QStringLiteral("the argument is not a colour name"));
    SpUtil::setString(QStringLiteral("deskLyricFontColor"), arg.toString());
  } else if (m == QLatin1String("changeFontSize")) {
    if (!isInt(arg) || arg.toLongLong() < 1 || arg.toLongLong() > 1000)
      refuse(m, QStringLiteral("the argument is not a font size"));
    SpUtil::setInt(QStringLiteral("deskLyricFontSize"), arg.toLongLong());
  } else if (m == QLatin1String("changeOpenFL")) {
    if (arg.typeId() != QMetaType::Bool) refuse(m, QStringLiteral("the argument is not a bool"));
    SpUtil::setBool(QStringLiteral("desk_lyric_open_fl"), arg.toBool());
  } else if (m == QLatin1String("lyricWindowDidMove")) {
    if (arg.typeId() != QMetaType::QVariantMap)
      refuse(m, QStringLiteral("the argument is not a map"));
    const QVariantMap map = arg.toMap();
    const char* keys[] = {"deskLyricX", "deskLyricY", "deskLyricDevicePixelRatio"};
    for (const char* k : keys)
      if (!isNumber(map.value(QLatin1String(k))))
        refuse(m, QStringLiteral("%1 is not a number").arg(QLatin1String(k)));
    for (const char* k : keys)
      SpUtil::setDouble(QLatin1String(k), map.value(QLatin1String(k)).toDouble());
  }
  co_return QVariant();
}

void DesktopLyricLink::resetForTesting() {
  if (gController) {
    gController->close();
    delete gController.data();
  }
  gController = nullptr;
  gShown = false;
  gFacility = {};
}
