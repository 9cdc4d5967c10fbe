#pragma once

// UpgradeDialog: the new-version dialog ("upgradeDialog_dialog"): the title
// "发现新版本 <version>", "版本更新公告" and the release notes, then
//   before the download  "取消" (closes) and "更新" (starts it)
//   downloading          "下载中 N%" and a bar; while the download button
//                        shows: "取消下载" until the installer is there
//                        (optional updates only), "立即安装" after
// A forced update ("must" 1) from the start-up pop-up starts downloading at
// once and has no button until its installer is there; from the listener's
// own check it starts like an optional one but shows no button while
// downloading.
//
// The download is UpgradeModel's: it keeps the installer only when its size
// and SHA-256 are what the version answer announced. The verified installer
// is handed to the system (UpgradeModel::runExe, "xdg-open") only on the
// listener's click on "立即安装": nothing opens an installer by itself. On
// any failure the dialog closes with "下载安装包失败，请重新尝试!" and
// nothing is opened.
//
// Thread rule: App thread only.

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include "models/upgrade_model.h"

class UpgradeDialog : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString intro READ intro CONSTANT)
  Q_PROPERTY(int downloadState READ downloadState NOTIFY changed)
  Q_PROPERTY(double progress READ progress NOTIFY changed)
  Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
  Q_PROPERTY(bool showDownloadButton READ showDownloadButton NOTIFY changed)
  Q_PROPERTY(QString downloadButtonText READ downloadButtonText NOTIFY changed)
  Q_PROPERTY(double cardHeight READ cardHeight NOTIFY changed)
  Q_PROPERTY(double bottomHeight READ bottomHeight NOTIFY changed)
 public:
  static constexpr const char* kRouteName = "upgradeDialog_dialog";

  // Shows the dialog over the home window and returns at once.
  static void show(UpgradeModel* model, const UpdateInfo& info, bool byUser);
  // The dialog open now (none when closed).
  static UpgradeDialog* current();

  UpgradeDialog(UpgradeModel* model, UpdateInfo info, bool byUser, QObject* parent = nullptr);

  QString title() const { return QStringLiteral("发现新版本 ") + m_info.version; }
  QString intro() const { return m_info.intro; }
  int downloadState() const { return m_downloadState; }
  double progress() const;
  // "下载中 46%" for 0.456.
  QString progressText() const;
  bool showDownloadButton() const {
    return m_downloadState == 1 && (m_info.must == 0 || !m_installerPath.isEmpty());
  }
  QString downloadButtonText() const;
  double cardHeight() const { return showDownloadButton() ? 417 : 377; }
  double bottomHeight() const { return showDownloadButton() ? 113 : 73; }
  const QString& installerPath() const { return m_installerPath; }

  // The dialog's start: a forced update from the start-up pop-up downloads.
  Q_INVOKABLE void start();
  Q_INVOKABLE void cancel();
  Q_INVOKABLE void update();
  Q_INVOKABLE void downloadButton();

 signals:
  void changed();

 private:
  static QCoro::Task<> run(UpgradeDialog* dialog);
  QCoro::Task<> triggerDownload();
  void close();

  QPointer<UpgradeModel> m_model;
  UpdateInfo m_info;
  bool m_byUser = false;
  int m_downloadState = 0;
  QString m_installerPath;
  bool m_started = false;
  bool m_downloadRunning = false;  // this dialog's download was handed to the model
};
