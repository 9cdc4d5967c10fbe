/*
 * Backs the settings page: the section tabs that follow the scroll, the select rows and their
 * popups, the desktop-lyric preview, the shortcut rows, the feedback pages, and cache measuring
 * and clearing. Row data is built again from the stored settings on each read, so every change
 * ends in refresh(), which emits changed and makes the view read the rows again. openPopup picks a
 * row's data and a selection handler and hands them to SettingPopupMenu. The handler holds a
 * guarded pointer, so a pick that arrives after the page is gone is dropped. Feedback pages get an
 * encrypted parameter string appended to the feedback web host's address.
 */
#include "pages/setting/setting_page.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QRandomGenerator>
#include <QUrl>

#include "config/global_config.h"
#include "config/net_state_info.h"
#include "config/test_entry_switch.h"
#include "desktop_lyric/desktop_lyric_page.h"
#include "extensions/guarded_zone.h"
#include "http/picture_network.h"
#include "log/lr_log.h"
#include "lr_download/lr_download_platform.h"
#include "models/music_model.h"
#include "models/provider_store.h"
#include "models/upgrade_model.h"
#include "models/user_model.h"
#include "pages/dialog/qr_buy_vip_dialog.h"
#include "pages/dialog/simple_alert_dialog.h"
#include "pages/setting/setting_common.h"
#include "pages/setting/setting_page_about.h"
#include "pages/web/web_page.h"
#include "route/page_routers.h"
#include "theme/skin_color.h"
#include "utils/app_clock.h"
#include "utils/build_settings.h"
#include "utils/debug_print.h"
#include "utils/encrypt.h"
#include "utils/file_util.h"
#include "utils/generate_utils.h"
#include "utils/sp_util.h"
#include "utils/string_extension.h"
#include "utils/utils.h"
#include "widget/lyric/desktop_location.h"

namespace {

// Maps popup position to stored quality: index 0 is quality 3 and index 2 is quality 1. A stored
// quality that is not listed gives index -1, and the row becomes a placeholder.
const QList<int> kQualityChoices = {3, 2, 1};
const char* kFontSizeKey = "deskLyricFontSize";
const char* kFontColorKey = "deskLyricFontColor";
const char* kOpenFlKey = "desk_lyric_open_fl";
const char* kCloseKey = "settingCloseWin";

// The product's slogans of the lyric preview.
QString sloganText() {
  return QStringLiteral("发现音乐的美好");
}
QString sloganEnglish() {
  return QStringLiteral("Discover the beauty of music");
}

// The stored colour names, in the same order as the labels of fontColorRow.
QStringList colorNames() {
  return {QStringLiteral("white"), QStringLiteral("gray"), QStringLiteral("black")};
}

// Eight zero-padded lowercase hex digits; for example, 0xFFDEE1E9 gives "#ffdee1e9".
QString argbText(quint32 argb) {
  return QStringLiteral("#%1").arg(argb, 8, 16, QLatin1Char('0'));
}

// Gives -1 when the stored size is not one of kFontSizes, which empties the row's content.
int fontSizeIndex() {
  return int(desk_lyric::kFontSizes.indexOf(
      int(SpUtil::getInt(QString::fromLatin1(kFontSizeKey), desk_lyric::kDefaultFontSize))));
}

QString fontColorName() {
  return SpUtil::getString(QString::fromLatin1(kFontColorKey),
                           QString::fromLatin1(desk_lyric::kDefaultFontColor));
}

void sendLyricSetting() {
  DesktopLyricLink::sendDeskLyricSetting();
}

}  // namespace

SettingPageModel::SettingPageModel(QObject* parent) : ThemeState(parent) {
  connect(this, &ThemeState::rebuild, this, &SettingPageModel::changed);
  // The test entry switch changes debugEntry and spacerHeight, so its change re-emits changed.
  connect(TestEntrySwitch::instance(), &TestEntrySwitch::changed, this, &SettingPageModel::changed);
}

SettingPageModel::~SettingPageModel() = default;

void SettingPageModel::start() {
  if (initialised()) return;
  initState();
  GuardedZone::guarded(measureCache());
}

void SettingPageModel::stop() {
  dispose();
}

QStringList SettingPageModel::sectionTitles() const {
  return {QStringLiteral("播放相关"), QStringLiteral("桌面歌词"), QStringLiteral("快捷键"),
          QStringLiteral("使用相关"), QStringLiteral("关于莉拉")};
}

bool SettingPageModel::debugEntry() const {
  return TestEntrySwitch::instance()->isOn();
}

// For example, a height of 1080 gives 630 while the debug row is shown and 690 while it is hidden.
double SettingPageModel::spacerHeight() const {
  return Utils::height() - 450 + (debugEntry() ? 0 : 60);
}

// ---------------------------------------------------------------- tabs

void SettingPageModel::setSectionOffsets(const QVariantList& offsets) {
  // The view reports the scroll positions where each section starts, in tab order.
  m_offsets.clear();
  for (const QVariant& v : offsets) m_offsets << v.toDouble();
}

void SettingPageModel::setTab(int index) {
  if (index == m_tabIndex) return;
  m_tabIndex = index;
  emit tabIndexChanged();
}

void SettingPageModel::tapTab(int index) {
  // Ignored until the view has reported an offset for that section.
  if (index < 0 || index >= m_offsets.size()) return;
  // Marks the scroll as tab-driven, so scrolled() does not switch tabs on the way;
  // tabScrollFinished clears the mark.
  m_tabScroll = true;
  setTab(index);
  emit scrollRequested(m_offsets.at(index));
}

void SettingPageModel::tabScrollFinished() {
  m_tabScroll = false;
}

// Picks the last section whose start is at or above the position, and section 0 for anything
// before offset 1. For example, offsets [0, 300, 700] give 0 at 299, 1 at 300 and 2 at 900.
int SettingPageModel::tabForScroll(double p, const QList<double>& o) {
  // scrolled() never reaches this -1, because it returns early on empty offsets.
  if (o.isEmpty()) return -1;
  int found = 0;
  for (int i = 1; i < o.size(); ++i)
    if (o.at(i) <= p) found = i;
  return found;
}

void SettingPageModel::scrolled(double position) {
  if (m_offsets.isEmpty() || m_tabScroll) return;
  setTab(tabForScroll(position, m_offsets));
}

// ---------------------------------------------------------------- rows

QVariantMap SettingPageModel::qualityRow() const {
  // Quality 1 is assumed while the music model is missing. The VIP badge sits on the first option
  // only, since selectRow pads the rest with empty badges.
  const int q = Store::musicModel ? Store::musicModel->defaultQuality() : 1;
  return setting_common::selectRow(
      QStringLiteral("播放音质"),
      {QStringLiteral("无损音质"), QStringLiteral("超品音质"), QStringLiteral("高品音质")},
      int(kQualityChoices.indexOf(q)), {QStringLiteral("playlistIcon/icon_playlist_vip.svg")});
}

QVariantMap SettingPageModel::fontSizeRow() const {
  QStringList options;
  for (int s : desk_lyric::kFontSizes) options << QString::number(s);
  return setting_common::selectRow(QStringLiteral("歌词字号"), options, fontSizeIndex());
}

QVariantMap SettingPageModel::fontColorRow() const {
  return setting_common::selectRow(
      QStringLiteral("歌词颜色"),
      {QStringLiteral("活力白"), QStringLiteral("动感灰"), QStringLiteral("百搭黑")},
      int(colorNames().indexOf(fontColorName())));
}

bool SettingPageModel::translateOn() const {
  return SpUtil::getBool(QString::fromLatin1(kOpenFlKey), true);
}

QVariantMap SettingPageModel::themeRow() const {
  return setting_common::selectRow(QStringLiteral("切换主题"),
                                   {QStringLiteral("夜间模式"), QStringLiteral("日间模式")},
                                   SkinColors::dark() ? 0 : 1);
}

QVariantMap SettingPageModel::closeRow() const {
  // Stored values outside 0..1 are clamped; for example, 5 reads as 1, closing the program.
  const int rule =
      int(qBound(qint64(0), SpUtil::getInt(QString::fromLatin1(kCloseKey), 0), qint64(1)));
  return setting_common::selectRow(QStringLiteral("关闭设置"),
                                   {QStringLiteral("最小化到托盘"), QStringLiteral("关闭程序")},
                                   rule);
}

QVariantMap SettingPageModel::preview() const {
  const QString name = fontColorName();
  const auto color = desk_lyric::themeColor(name);
  const int size =
      int(SpUtil::getInt(QString::fromLatin1(kFontSizeKey), desk_lyric::kDefaultFontSize));
  const bool fl = translateOn();
  // Black text on a dark theme gets the fixed card colour 0xFFDEE1E9 instead of the skin colour.
  const bool blackOnDark = SkinColors::dark() && name == QLatin1String("black");
  // The first tenth of the line in the accent colour, the rest in the
  // chosen one: the painter spreads its colours evenly, so 41 of them put
  // the change between 0.1 and 0.125.
  const QString chosen = color ? color->name(QColor::HexArgb) : QStringLiteral("#ffffffff");
  QVariantList gradient;
  for (int i = 0; i <= 40; ++i)
    gradient << (i <= 4 ? QVariant(QStringLiteral("#ff08f9bf")) : QVariant(chosen));
  // With translation on, the first line is the English slogan and the second is the product name
  // plus the slogan; with it off, the lines are the product name and then the slogan. The shadow
  // is set only for white text.
  return {
      {QStringLiteral("gradient"), gradient},
      {QStringLiteral("first"), fl ? sloganEnglish() : QStringLiteral("莉拉音乐")},
      {QStringLiteral("second"), fl ? QStringLiteral("莉拉音乐 ") + sloganText() : sloganText()},
      {QStringLiteral("color"), color ? color->name(QColor::HexArgb) : QStringLiteral("#ffffffff")},
      {QStringLiteral("fontSize"), size},
      {QStringLiteral("shadow"), name == QLatin1String("white")},
      {QStringLiteral("cardColor"), argbText(blackOnDark ? 0xFFDEE1E9u : skin_color::MD5())},
  };
}

QVariantList SettingPageModel::shortcuts() const {
  // Linux's hot keys are Ctrl combinations (HotkeyModel).
  const QString mod = QStringLiteral("Ctrl");
  auto row = [](const QString& l, const QString& r, bool header = false) {
    return QVariantMap{{QStringLiteral("left"), l},
                       {QStringLiteral("right"), r},
                       {QStringLiteral("header"), header}};
  };
  return {row(QStringLiteral("功能"), QStringLiteral("应用内快捷键"), true),
          row(QStringLiteral("播放/暂停"), QStringLiteral("空格")),
          row(QStringLiteral("上一首"), mod + QStringLiteral("+←")),
          row(QStringLiteral("下一首"), mod + QStringLiteral("+→")),
          row(QStringLiteral("音量+"), mod + QStringLiteral("+↑")),
          row(QStringLiteral("音量-"), mod + QStringLiteral("+↓")),
          row(QStringLiteral("收藏歌曲"), mod + QStringLiteral("+L"))};
}

void SettingPageModel::refresh() {
  emit changed();
}

// ---------------------------------------------------------------- actions

void SettingPageModel::openPopup(const QString& row, double x, double y) {
  QVariantMap data;
  std::function<void(int)> onSelected;
  QPointer<SettingPageModel> self(this);
  // Each handler captures the guarded pointer, not this, so a pick made after the page is
  // destroyed calls nothing.
  auto bind = [&](void (SettingPageModel::*fn)(int)) {
    onSelected = [self, fn](int i) {
      if (self) (self->*fn)(i);
    };
  };
  if (row == QLatin1String("quality")) {
    data = qualityRow();
    bind(&SettingPageModel::selectQuality);
  } else if (row == QLatin1String("fontSize")) {
    data = fontSizeRow();
    bind(&SettingPageModel::selectFontSize);
  } else if (row == QLatin1String("fontColor")) {
    data = fontColorRow();
    bind(&SettingPageModel::selectFontColor);
  } else if (row == QLatin1String("theme")) {
    data = themeRow();
    bind(&SettingPageModel::selectTheme);
  } else if (row == QLatin1String("close")) {
    data = closeRow();
    bind(&SettingPageModel::selectCloseRule);
  } else {
    // An unknown row name is logged and opens no popup.
    LRLog::logError(QStringLiteral("setting"), QStringLiteral("popup"),
                    QStringLiteral("no such row: ") + row);
    return;
  }
  // Only the options, index and badges reach the popup; title and content belong to the row.
  SettingPopupMenu::show(data.value(QStringLiteral("options")).toStringList(),
                         data.value(QStringLiteral("index")).toInt(),
                         data.value(QStringLiteral("badges")).toStringList(), QPointF(x, y),
                         onSelected);
}

void SettingPageModel::selectQuality(int index) {
  if (index < 0 || index >= kQualityChoices.size()) return;
  const int q = kQualityChoices.at(index);
  // Quality 3 needs a paid VIP. Without one, the purchase dialog opens, the stored quality stays,
  // and the page does not refresh.
  if (q == 3 && !(Store::userModel && Store::userModel->isPaidVip())) {
    GuardedZone::guarded(QrBuyVipDialog::show());
    return;
  }
  if (Store::musicModel) Store::musicModel->setDefaultPlayQuality(q);
  refresh();
}

void SettingPageModel::selectFontSize(int index) {
  if (index < 0 || index >= desk_lyric::kFontSizes.size()) return;
  // The size is written first, and the desktop lyric is told only after the write; refresh runs at
  // once, without waiting.
  GuardedZone::guarded([](int size) -> QCoro::Task<> {
    co_await SpUtil::setInt(QString::fromLatin1(kFontSizeKey), size);
    sendLyricSetting();
  }(desk_lyric::kFontSizes.at(index)));
  refresh();
}

void SettingPageModel::selectFontColor(int index) {
  if (index < 0 || index >= colorNames().size()) return;
  GuardedZone::guarded([](QString name) -> QCoro::Task<> {
    co_await SpUtil::setString(QString::fromLatin1(kFontColorKey), name);
    sendLyricSetting();
  }(colorNames().at(index)));
  refresh();
}

void SettingPageModel::setTranslate(bool on) {
  GuardedZone::guarded([](bool value) -> QCoro::Task<> {
    co_await SpUtil::setBool(QString::fromLatin1(kOpenFlKey), value);
    sendLyricSetting();
  }(on));
  refresh();
}

// Removing the keys brings back the readers' defaults: kDefaultFontSize, kDefaultFontColor and
// translation on. The toast and the lyric update wait for all three removals.
void SettingPageModel::restoreLyricDefaults() {
  GuardedZone::guarded([]() -> QCoro::Task<> {
    co_await SpUtil::remove(QString::fromLatin1(kFontSizeKey));
    co_await SpUtil::remove(QString::fromLatin1(kFontColorKey));
    co_await SpUtil::remove(QString::fromLatin1(kOpenFlKey));
    Utils::showToast(QStringLiteral("已恢复默认设置"));
    sendLyricSetting();
  }());
  refresh();
}

void SettingPageModel::selectTheme(int index) {
  if (index != 0 && index != 1) return;
  // Index 0 is the night row, which themeRow selects while SkinColors::dark() holds, so it passes
  // true.
  SkinColors::changeTheme(index == 0);
  refresh();
}

void SettingPageModel::selectCloseRule(int index) {
  if (index != 0 && index != 1) return;
  GuardedZone::guarded(SpUtil::setInt(QString::fromLatin1(kCloseKey), index));
  refresh();
}

QString SettingPageModel::feedbackPage(const QString& which) {
  return QStringLiteral("https://") + BuildSettings::value(QStringLiteral("feedback/webHost")) +
         QStringLiteral("/activity/supportNestvale/index.html#/pc/") + which;
}

QCoro::Task<> SettingPageModel::openFeedback(QString page, QString title) {
  // The parameters are built and encrypted before the web page opens under the row's title.
  const QString url = co_await getNestValeFeedbackURL(page);
  co_await WebPage::openUrl(url, title);
}

void SettingPageModel::openContact() {
  GuardedZone::guarded(
      openFeedback(feedbackPage(QStringLiteral("submit")), QStringLiteral("联系客服")));
}

void SettingPageModel::openFeedbackHistory() {
  GuardedZone::guarded(
      openFeedback(feedbackPage(QStringLiteral("feedbacks")), QStringLiteral("反馈历史")));
}

void SettingPageModel::openAbout() {
  SettingPageAbout::show();
}

void SettingPageModel::checkUpdate() {
  if (Store::upgradeModel) GuardedZone::guarded(Store::upgradeModel->checkUpdate());
}

void SettingPageModel::openDebug() {
  // Reachable only while the test entry switch is on.
  if (!debugEntry()) return;
  pushInnerNamed(QStringLiteral("debugHelp"));
}

// ---------------------------------------------------------------- cache

QCoro::Task<> SettingPageModel::measureCache() {
  // On an error, the size text keeps its old value. Otherwise the new text is stored even while
  // the page is hidden, and the page refreshes only while it is shown.
  QPointer<SettingPageModel> self(this);
  QString text;
  try {
    const QString base = co_await GlobalConfig::lrCacheBasePath();
    const double bytes = co_await FileUtil::getInstance().calDirSize(base);
    text = FileUtil::getRollupSize(qint64(bytes));
  } catch (const std::exception& e) {
    LRLog::logError(QStringLiteral("setting"), QStringLiteral("cacheSize"),
                    QString::fromUtf8(e.what()));
    co_return;
  }
  if (!self) co_return;
  self->m_cacheSizeText = text;
  if (self->isShown()) self->refresh();
}

void SettingPageModel::clearCache() {
  QPointer<SettingPageModel> self(this);
  GuardedZone::guarded([self]() -> QCoro::Task<> {
    const auto answer = co_await SimpleAlertDialog::show();
    // Only an answer of 1 goes on to clearing; self is checked after the dialog because the page
    // may be destroyed while it is open.
    if (answer != 1 || !self) co_return;
    co_await self->clearCacheConfirmed();
  }());
}

QCoro::Task<> SettingPageModel::clearCacheConfirmed() {
  QPointer<SettingPageModel> self(this);
  QString base;
  try {
    base = co_await GlobalConfig::lrCacheBasePath();
  } catch (const std::exception& e) {
    LRLog::logError(QStringLiteral("setting"), QStringLiteral("clearCache"),
                    QString::fromUtf8(e.what()));
  }
  // If the cache path cannot be read, nothing is deleted, but the size is still measured again.
  if (!base.isEmpty()) {
    // data.cache always survives, and so does the web profile folder while a web page uses it.
    QStringList keep{QStringLiteral("data.cache")};
    if (WebPage::profileInUse()) keep << WebPage::profileFolderName();
    co_await clearCacheFolder(base, keep);
  }
  if (self) co_await self->measureCache();
}

QCoro::Task<> SettingPageModel::clearCacheFolder(QString base, QStringList keep) {
  // Meshload owns its running folder: it deletes its cached resources
  // itself and keeps its configuration and working files.
  co_await LrDownloadPlatform::instance()->clearSize();
  // Logged inside when a picture could not be deleted; the rest goes on.
  PictureNetworkFactory::clearDiskCache();
  // Only the top-level entries of base are looked at, including hidden and system ones, so a kept
  // name protects its whole subtree.
  QDir dir(base);
  const auto entries =
      dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  for (const QFileInfo& e : entries) {
    if (keep.contains(e.fileName())) continue;
    bool ok = false;
    // A symlinked folder is removed as a link, so the contents of its target stay.
    if (e.isDir() && !e.isSymLink())
      ok = QDir(e.absoluteFilePath()).removeRecursively();
    else
      ok = QFile::remove(e.absoluteFilePath());
    // A failed delete is logged, and the loop goes on to the next entry.
    if (!ok)
      LRLog::logError(QStringLiteral("setting"), QStringLiteral("clearCache"),
                      QStringLiteral("could not delete ") + e.absoluteFilePath());
  }
}

// ---------------------------------------------------------------- feedback address

QString SettingPageModel::feedbackParameters() {
  QString text;
  const qint64 uid = Store::userModel ? Store::userModel->userId() : -1;
  const QString devId = SpUtil::getString(QStringLiteral("dev_id"));
  // The user id comes from the logged-in id (1 or more), else the lowercase generateMd5 of the
  // device id, else the current milliseconds followed by a random number below 10000.
  if (uid >= 1)
    text = QStringLiteral("userid=") + QString::number(uid);
  else if (!devId.isEmpty())
    text = QStringLiteral("userid=") + generateMd5(devId).toLower();
  else
    text = QStringLiteral("userid=") + QString::number(AppClock::nowMs()) +
           QString::number(QRandomGenerator::global()->bounded(10000));
  text += QStringLiteral("&version=") +
          SpUtil::getString(QStringLiteral("version"), QStringLiteral("1.0.0"));
  text += QStringLiteral("&os=") + SpUtil::getString(QStringLiteral("OSV"), QStringLiteral("0"));
  const QString net = NetStateInfo::strNetType();
  // wifi maps to net=1, mobile to net=4, and anything else leaves net empty.
  text += net == QLatin1String("wifi")     ? QStringLiteral("&net=1")
          : net == QLatin1String("mobile") ? QStringLiteral("&net=4")
                                           : QStringLiteral("&net=");
  text += QStringLiteral("&deviceId=") + devId;
  text += QStringLiteral("&brand=") +
          SpUtil::getString(QStringLiteral("brand"), QStringLiteral("1.0.0"));
  text += QStringLiteral("&t=") + QString::number(AppClock::nowMs());
  return text;
}

QCoro::Task<QString> SettingPageModel::getNestValeFeedbackURL(QString base) {
  // encodeURIComponent: everything but A-Z a-z 0-9 - _ . ! ~ * ' ( ).
  const QString encoded =
      QString::fromLatin1(QUrl::toPercentEncoding(feedbackParameters(), "!*'()"));
  const QString data = co_await Encrypt::encryptLong(encoded);
  const QString url = base + QStringLiteral("?appId=") +
                      BuildSettings::value(QStringLiteral("feedback/appId")) +
                      QStringLiteral("&data=") + data;
  debugPrint(QStringLiteral("nestVale==url==") + url);
  co_return url;
}
