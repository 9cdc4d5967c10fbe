#include "desktop_lyric/desktop_lyric_page_model.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "utils/app_clock.h"
#include "utils/json_reader.h"

namespace {

bool variantIsInt(const QVariant& v) {
  return v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong;
}

bool isBool(const QVariant& v) {
  return v.typeId() == QMetaType::Bool;
}

bool variantIsNumber(const QVariant& v) {
  return variantIsInt(v) || (v.typeId() == QMetaType::Double && std::isfinite(v.toDouble()));
}

bool isColorName(const QVariant& v) {
  return v.typeId() == QMetaType::QString && desk_lyric::themeColor(v.toString()).has_value();
}

bool isFontSize(const QVariant& v) {
  return variantIsInt(v) && v.toLongLong() >= 1 && v.toLongLong() <= 1000;
}

void logIgnored(const QString& method, const QString& why) {
  qWarning().noquote() << "desktop lyric: ignored" << method << "-" << why;
}

// A creation argument: its value when it has the type, else the default
// (logged when present with another type).
template <class Check>
QVariant argOr(const QVariantMap& args, const char* key, const QVariant& def, Check check) {
  const QVariant v = args.value(QLatin1String(key));
  if (!v.isValid()) return def;
  if (!check(v)) {
    logIgnored(QStringLiteral("creation argument %1").arg(QLatin1String(key)),
               QStringLiteral("wrong type"));
    return def;
  }
  return v;
}

}  // namespace

DesktopLyricPageModel::DesktopLyricPageModel(int windowId, const QVariantMap& windowArgs,
                                             std::unique_ptr<LyricWindowPort> port, QObject* parent)
    : QObject(parent), m_windowId(windowId), m_windowArgs(windowArgs), m_port(std::move(port)) {}

DesktopLyricPageModel::~DesktopLyricPageModel() {
  if (m_started) toolkit::WindowMessenger::clearHandler(m_windowId);
}

std::optional<QVariantMap> DesktopLyricPageModel::decodeArgs(const QString& json) {
  if (json.isEmpty()) return QVariantMap();
  QJsonParseError err;
  const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8(), &err);
  if (!doc.isObject()) return std::nullopt;
  return doc.object().toVariantMap();
}

void DesktopLyricPageModel::start() {
  if (m_started) return;
  m_started = true;
  // 1.
  m_lyricUI.maxLines = 2;
  // 2. (The engine's hidden / paused life-cycle states do not exist here:
  // a hidden Qt window keeps running.)
  // 3.
  toolkit::WindowMessenger::setHandler(m_windowId, this, [this](toolkit::WindowCall call) {
    return handleMessage(std::move(call));
  });
  if (m_port)
    m_port->setNativeSink([this](const QString& method, const QVariant& argument) {
      handleMessage({toolkit::WindowMessenger::kNativeSender, method, argument});
    });
  // 4. Without "isPlay" or "isLike" the window starts as paused and not
  // liked.
  const QVariantMap& a = m_windowArgs;
  m_isPlay = argOr(a, "isPlay", false, isBool).toBool();
  m_isLike = argOr(a, "isLike", false, isBool).toBool();
  m_fontSize = argOr(a, "fontSize", desk_lyric::kDefaultFontSize, isFontSize).toInt();
  m_fontColor =
      argOr(a, "fontColor", QString::fromLatin1(desk_lyric::kDefaultFontColor), isColorName)
          .toString();
  m_isFL = argOr(a, "isFL", false, isBool).toBool();
  m_isOpenFL = argOr(a, "isOpenFL", true, isBool).toBool();
  const bool isAutoShow = argOr(a, "isAutoShow", false, isBool).toBool();
  // 5.
  if (isAutoShow) send(QStringLiteral("home"));
  // 6.
  loadLyric(a.value(QStringLiteral("lyric")));
  m_lyricModel.setLines(m_lyricModel.lines());
  changed();
}

void DesktopLyricPageModel::firstFrameDrawn() {
  refreshFontUI();
}

bool DesktopLyricPageModel::loadLyric(const QVariant& lyric) {
  // Absent or "null": the lines stay as they are.
  if (!lyric.isValid() || lyric.typeId() == QMetaType::Nullptr) return true;
  if (lyric.typeId() != QMetaType::QString) {
    logIgnored(QStringLiteral("lyric"), QStringLiteral("not a text"));
    return false;
  }
  if (lyric.toString() == QLatin1String("null")) return true;
  std::vector<LyricLine> lines;
  try {
    const auto json = JsonReader::parse(lyric.toString().toStdString());
    if (!json.is_array()) throw std::invalid_argument("not an array");
    for (const auto& e : json) lines.push_back(LyricLine::fromJson(e));
  } catch (const std::exception& e) {
    logIgnored(QStringLiteral("lyric"), QString::fromUtf8(e.what()));
    return false;
  }
  m_lyricModel.setLines(std::move(lines));
  return true;
}

QColor DesktopLyricPageModel::backgroundColor() const {
  if (m_isLock || !hovered()) return Qt::transparent;
  return QColor(0, 0, 0, int(std::lround(0.46 * 255)));
}

QVariantList DesktopLyricPageModel::fontSizes() const {
  QVariantList out;
  for (int s : desk_lyric::kFontSizes) out << s;
  return out;
}

QVariantList DesktopLyricPageModel::fontColors() const {
  const QStringList labels = {QStringLiteral("活力白"), QStringLiteral("动感灰"),
                              QStringLiteral("百搭黑")};
  QVariantList out;
  const QStringList names = desk_lyric::themeColorNames();
  for (int i = 0; i < names.size(); ++i)
    out << QVariantMap{{QStringLiteral("name"), names[i]}, {QStringLiteral("label"), labels[i]}};
  return out;
}

bool DesktopLyricPageModel::lockPollRunning() const {
  return m_lockTimer && m_lockTimer->isActive();
}

void DesktopLyricPageModel::changed() {
  emit stateChanged();
}

void DesktopLyricPageModel::send(const QString& method, const QVariant& argument) {
  toolkit::WindowMessenger::post(m_windowId, kMainWindow, method, argument);
}

QCoro::Task<QVariant> DesktopLyricPageModel::handleMessage(toolkit::WindowCall call) {
  const QString& m = call.method;
  const QVariant& arg = call.argument;
  const bool native = m == QLatin1String("windowHover") || m == QLatin1String("windowDidMove");
  const int expected = native ? toolkit::WindowMessenger::kNativeSender : kMainWindow;
  if (call.senderId != expected) {
    logIgnored(m, QStringLiteral("sender %1").arg(call.senderId));
    throw std::invalid_argument("desktop lyric: refused sender");
  }
  const QVariantMap map = arg.typeId() == QMetaType::QVariantMap ? arg.toMap() : QVariantMap();
  if (m == QLatin1String("position")) {
    if (!variantIsInt(arg)) {
      logIgnored(m, QStringLiteral("not an int"));
    } else if (arg.toLongLong() != m_position) {
      m_position = arg.toLongLong();
      emit positionChanged();
    }
  } else if (m == QLatin1String("windowHover")) {
    if (!isBool(arg)) {
      logIgnored(m, QStringLiteral("not a bool"));
    } else {
      if (arg.toBool())
        pointerEntered();
      else
        pointerLeft();
    }
  } else if (m == QLatin1String("windowDidMove")) {
    const char* keys[] = {"x", "y", "width", "height"};
    bool ok = arg.typeId() == QMetaType::QVariantMap;
    for (const char* k : keys) ok = ok && variantIsNumber(map.value(QLatin1String(k)));
    if (!ok) {
      logIgnored(m, QStringLiteral("not a frame"));
    } else {
      m_isDragging = false;
      m_location = DesktopLocation{map.value("x").toDouble(), map.value("y").toDouble(),
                                   map.value("width").toDouble(), map.value("height").toDouble()};
      send(QStringLiteral("lyricWindowDidMove"),
           QVariantMap{{QStringLiteral("deskLyricX"), m_location->x},
                       {QStringLiteral("deskLyricY"), m_location->y},
                       {QStringLiteral("deskWidth"), m_location->width},
                       {QStringLiteral("deskHeight"), m_location->height},
                       {QStringLiteral("deskLyricDevicePixelRatio"),
                        m_port ? m_port->devicePixelRatio() : 1.0}});
    }
  } else if (m == QLatin1String("desk_lyric")) {
    const QVariant lyric = map.value(QStringLiteral("lyric"));
    const bool ok = arg.typeId() == QMetaType::QVariantMap && isFontSize(map.value("fontSize")) &&
                    isColorName(map.value("fontColor")) && isBool(map.value("isPlay")) &&
                    isBool(map.value("isFL")) && isBool(map.value("isOpenFL")) &&
                    isBool(map.value("isLike")) && lyric.typeId() == QMetaType::QString;
    if (!ok) {
      logIgnored(m, QStringLiteral("a value is missing or of the wrong type"));
    } else if (loadLyric(lyric)) {
      m_fontSize = map.value("fontSize").toInt();
      m_fontColor = map.value("fontColor").toString();
      m_isPlay = map.value("isPlay").toBool();
      m_isFL = map.value("isFL").toBool();
      m_isOpenFL = map.value("isOpenFL").toBool();
      m_isLike = map.value("isLike").toBool();
      refreshFontUI();
    }
  } else if (m == QLatin1String("playStatus")) {
    if (!isBool(arg)) {
      logIgnored(m, QStringLiteral("not a bool"));
    } else {
      m_isPlay = arg.toBool();
      changed();
    }
  } else if (m == QLatin1String("desk_lyric_setting")) {
    const bool ok = arg.typeId() == QMetaType::QVariantMap && isFontSize(map.value("fontSize")) &&
                    isColorName(map.value("fontColor")) && isBool(map.value("isOpenFL"));
    if (!ok) {
      logIgnored(m, QStringLiteral("a value is missing or of the wrong type"));
    } else {
      m_fontSize = map.value("fontSize").toInt();
      m_fontColor = map.value("fontColor").toString();
      m_isOpenFL = map.value("isOpenFL").toBool();
      refreshFontUI();
    }
  } else if (m == QLatin1String("likeChange")) {
    if (!isBool(map.value("isLike"))) {
      logIgnored(m, QStringLiteral("isLike is not a bool"));
    } else {
      m_isLike = map.value("isLike").toBool();
      changed();
    }
  }
  co_return QStringLiteral("result");
}

bool DesktopLyricPageModel::refreshFontUI() {
  // 1.
  m_showSetting = m_showFontSize = m_showFontColor = false;
  // 2, 3.
  m_lyricUI.applyFont(m_fontSize, m_fontColor, m_isOpenFL);
  // 4.
  if (!m_port) {
    changed();
    return false;
  }
  const QRectF frame = m_port->frame();
  const double width = desk_lyric::windowWidth(m_fontSize);
  const double height = desk_lyric::windowHeight(m_fontSize);
  m_port->setFrame(QRectF(frame.x(), frame.y(), width, height));
  m_location = DesktopLocation{frame.x(), frame.y(), width, height};
  ++m_updateFlag;
  changed();
  return true;
}

void DesktopLyricPageModel::closeSettingPopup() {
  m_showSetting = false;
}

void DesktopLyricPageModel::clickHome() {
  closeSettingPopup();
  send(QStringLiteral("home"));
  changed();
}

void DesktopLyricPageModel::clickClose() {
  closeSettingPopup();
  send(QStringLiteral("close"));
  changed();
}

void DesktopLyricPageModel::clickPre() {
  closeSettingPopup();
  send(QStringLiteral("preSong"));
  changed();
}

void DesktopLyricPageModel::clickPlay() {
  closeSettingPopup();
  send(QStringLiteral("playSong"));
  changed();
}

void DesktopLyricPageModel::clickNext() {
  closeSettingPopup();
  send(QStringLiteral("nextSong"));
  changed();
}

void DesktopLyricPageModel::clickLike() {
  closeSettingPopup();
  // The shown state changes only when the main window answers with
  // "likeChange" (or a new "desk_lyric").
  send(QStringLiteral("likeSong"), m_isLike);
  changed();
}

void DesktopLyricPageModel::openSetting() {
  m_showSetting = true;
  changed();
}

void DesktopLyricPageModel::toggleLock() {
  closeSettingPopup();
  setLock(!m_isLock);
  changed();
}

void DesktopLyricPageModel::setLock(bool lock) {
  m_isLock = lock;
  if (m_port) m_port->setIgnoreClicks(lock);
  if (lock) {
    delete m_lockTimer;
    m_lockTimer = new AppTimer(this);
    m_lockTimer->setSingleShot(false);
    m_lockTimer->setInterval(kLockPollMs);
    connect(m_lockTimer, &AppTimer::timeout, this, &DesktopLyricPageModel::pollPointer);
    m_lockTimer->start();
  } else if (m_lockTimer) {
    m_lockTimer->stop();
    m_lockTimer->deleteLater();
    m_lockTimer = nullptr;
  }
}

void DesktopLyricPageModel::pollPointer() {
  if (!m_port || !m_isLock) return;
  const QPointF p = m_port->pointerLocation();
  if (desk_lyric::isLockArea(m_location, p)) {
    m_isHover = true;
    changed();
  } else if (m_isHover) {
    m_isHover = false;
    changed();
  }
  m_port->setIgnoreClicks(!desk_lyric::isLockBtnArea(m_location, p));
}

void DesktopLyricPageModel::toggleOpenFL() {
  m_isOpenFL = !m_isOpenFL;
  m_lyricUI.showExt = m_isOpenFL;
  emit m_lyricUI.styleChanged();
  send(QStringLiteral("changeOpenFL"), m_isOpenFL);
  m_showSetting = m_showFontSize = m_showFontColor = false;
  changed();
}

void DesktopLyricPageModel::pickFontSize(int size) {
  if (!isFontSize(size)) {
    logIgnored(QStringLiteral("pickFontSize"), QString::number(size));
    return;
  }
  m_fontSize = size;
  if (refreshFontUI()) send(QStringLiteral("changeFontSize"), size);
}

void DesktopLyricPageModel::pickFontColor(const QString& name) {
  if (!desk_lyric::themeColor(name)) {
    logIgnored(QStringLiteral("pickFontColor"), name);
    return;
  }
  m_fontColor = name;
  if (refreshFontUI()) send(QStringLiteral("changeFontColor"), name);
}

void DesktopLyricPageModel::setShowFontSize(bool show) {
  if (show == m_showFontSize) return;
  m_showFontSize = show;
  changed();
}

void DesktopLyricPageModel::setShowFontColor(bool show) {
  if (show == m_showFontColor) return;
  m_showFontColor = show;
  changed();
}

void DesktopLyricPageModel::pointerEntered() {
  m_isHover = true;
  m_isFirstShow = false;
  changed();
}

void DesktopLyricPageModel::pointerLeft() {
  m_isHover = false;
  m_showSetting = false;
  changed();
}

void DesktopLyricPageModel::pointerReleased() {
  if (!m_showSetting) return;
  m_showSetting = false;
  changed();
}

void DesktopLyricPageModel::dragStarted() {
  if (m_isLock) return;
  m_isDragging = true;
  changed();
  if (m_port) m_port->startDrag();
}

void DesktopLyricPageModel::tapReleased() {
  m_isDragging = false;
}
