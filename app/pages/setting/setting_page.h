#pragma once

// SettingPageModel: the settings page ("settingPage"): five tabs over one
// scrolling column of five sections, in order
//   "播放相关"  the default play quality (3 "无损音质" is for paid members:
//              choosing it otherwise opens the purchase dialog and changes
//              nothing)
//   "桌面歌词"  a preview card and the font size, colour and translated-line
//              rows and "恢复默认"; every change is sent to the desktop
//              lyric at once (DesktopLyricLink::sendDeskLyricSetting)
//   "快捷键"    the table of the in-window hot keys (display only)
//   "使用相关"  theme, close rule ("settingCloseWin"), the two feedback pages
//              in the web-page window, clearing the cache
//   "关于莉拉"  the about page, the update check and, while the test entry
//              is on, the debug page ("debugHelp")
// Every row reads its preference again at each rebuild (changed()).
//
// Tabs and scrolling: the view reports the section offsets after its first
// frame (setSectionOffsets: each section block's top minus the first's). A
// tab tap scrolls to its section (scrollRequested; the view animates 200 ms
// linearly and reports tabScrollFinished); scrolling selects the section
// whose top is at or above the position (tabForScroll).
//
// Clearing the cache (after "确认清除缓存数据吗?" answered 1): Meshload
// empties its own cache through the download channel first, then the disk
// cache of the views' pictures (PictureNetworkFactory::clearDiskCache), then
// every other entry of the cache base folder is deleted, except Meshload's running
// folder "data.cache" and the web-page window's profile once a window was
// opened in this run; then the folder is measured again. Failures are logged and the
// clearing goes on.
//
// Thread rule: App thread only.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <QCoroTask>

#include "theme/theme_state.h"

class SettingPageModel : public ThemeState {
  Q_OBJECT
  Q_PROPERTY(QStringList sectionTitles READ sectionTitles CONSTANT)
  Q_PROPERTY(int tabIndex READ tabIndex NOTIFY tabIndexChanged)
  Q_PROPERTY(bool debugEntry READ debugEntry NOTIFY changed)
  Q_PROPERTY(double spacerHeight READ spacerHeight NOTIFY changed)
  Q_PROPERTY(QVariantMap qualityRow READ qualityRow NOTIFY changed)
  Q_PROPERTY(QVariantMap fontSizeRow READ fontSizeRow NOTIFY changed)
  Q_PROPERTY(QVariantMap fontColorRow READ fontColorRow NOTIFY changed)
  Q_PROPERTY(bool translateOn READ translateOn NOTIFY changed)
  Q_PROPERTY(QVariantMap themeRow READ themeRow NOTIFY changed)
  Q_PROPERTY(QVariantMap closeRow READ closeRow NOTIFY changed)
  Q_PROPERTY(QVariantMap preview READ preview NOTIFY changed)
  Q_PROPERTY(QVariantList shortcuts READ shortcuts CONSTANT)
  Q_PROPERTY(QString cacheSizeText READ cacheSizeText NOTIFY changed)

 public:
  explicit SettingPageModel(QObject* parent = nullptr);
  ~SettingPageModel() override;

  QStringList sectionTitles() const;
  int tabIndex() const { return m_tabIndex; }
  bool debugEntry() const;
  double spacerHeight() const;
  QVariantMap qualityRow() const;
  QVariantMap fontSizeRow() const;
  QVariantMap fontColorRow() const;
  bool translateOn() const;
  QVariantMap themeRow() const;
  QVariantMap closeRow() const;
  QVariantMap preview() const;
  QVariantList shortcuts() const;
  QString cacheSizeText() const { return m_cacheSizeText; }
  const QList<double>& sectionOffsets() const { return m_offsets; }
  bool tabScrolling() const { return m_tabScroll; }

  // The view's start and end.
  Q_INVOKABLE void start();
  Q_INVOKABLE void stop();

  // Tabs and scrolling.
  Q_INVOKABLE void setSectionOffsets(const QVariantList& offsets);
  Q_INVOKABLE void tapTab(int index);
  Q_INVOKABLE void tabScrollFinished();
  Q_INVOKABLE void scrolled(double position);
  // The section for scroll position p: the last i whose offset o[i] <= p
  // (0 above the second section); -1 for no offsets.
  static int tabForScroll(double p, const QList<double>& offsets);

  // Row actions; index is the option chosen in the popup.
  Q_INVOKABLE void selectQuality(int index);
  Q_INVOKABLE void selectFontSize(int index);
  Q_INVOKABLE void selectFontColor(int index);
  Q_INVOKABLE void setTranslate(bool on);
  Q_INVOKABLE void restoreLyricDefaults();
  Q_INVOKABLE void selectTheme(int index);
  Q_INVOKABLE void selectCloseRule(int index);
  Q_INVOKABLE void openContact();
  Q_INVOKABLE void openFeedbackHistory();
  Q_INVOKABLE void clearCache();
  Q_INVOKABLE void openAbout();
  Q_INVOKABLE void checkUpdate();
  Q_INVOKABLE void openDebug();
  // Opens the option popup of a select row at its window position.
  Q_INVOKABLE void openPopup(const QString& row, double x, double y);

  // The steps behind the rows (tests await them).
  QCoro::Task<> measureCache();
  QCoro::Task<> clearCacheConfirmed();
  // Deletes the cache base's entries except those named in keep (Meshload
  // first clears its own through the download channel).
  static QCoro::Task<> clearCacheFolder(QString base, QStringList keep);
  // The address of a feedback page (see the feedback page builder).
  static QCoro::Task<QString> getNestValeFeedbackURL(QString base);
  // The parameter text before its encryption.
  static QString feedbackParameters();
  // "https://<feedback web host>/activity/supportNestvale/index.html#/pc/"
  // followed by "submit" or "feedbacks".
  static QString feedbackPage(const QString& which);

 signals:
  void changed();
  void tabIndexChanged();
  void scrollRequested(double offset);

 private:
  void refresh();
  void setTab(int index);
  QCoro::Task<> openFeedback(QString page, QString title);

  QList<double> m_offsets;
  bool m_tabScroll = false;
  int m_tabIndex = 0;
  QString m_cacheSizeText;
};
