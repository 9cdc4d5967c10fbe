#pragma once

// UpgradeModel: the version check, the installer download and its opening.
//
// checkPop() (at start) and checkUpdate() (asked by the user) fill
// updateInfo from the version service; when a newer version exists the
// upgrade dialog is shown through the dialog hook. download() fetches
// fileUrl to a path; the file is handed on only when it came over https and
// has exactly fileSize bytes (when fileSize is given). runExe() opens it with
// "xdg-open <path>" (an argument vector through QProcess, never a shell).
//
// Thread rule: App thread only.

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

#include <QCoroTask>
#include <nlohmann/json.hpp>

#include "http/http_types.h"

struct UpdateInfo {
  using Json = nlohmann::ordered_json;
  qint64 id = 0;
  QString title, subtitle, intro, fileUrl;
  qint64 fileSize = 0;  // bytes; 0 or less: not given
  qint64 must = 0;      // 1: a required update
  QString version;
  qint64 update = 0;  // not 0: a newer version exists

  // Takes every key present with a non-null value; the others keep their
  // value. Throws JsonReader::Error (nothing changed) for a wrong type.
  void fromJson(const Json& j);
};

class UpgradeModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(double progress READ progress NOTIFY changed)
  Q_PROPERTY(bool downloading READ downloading NOTIFY changed)

 public:
  explicit UpgradeModel(QObject* parent = nullptr);

  const UpdateInfo& updateInfo() const { return m_updateInfo; }
  double progress() const { return m_progress; }
  bool downloading() const { return !m_cancelToken.isNull(); }

  QCoro::Task<> checkPop();
  QCoro::Task<> checkUpdate();
  void download(const QString& savePath, std::function<void()> onSuccess,
                std::function<void()> onFailure);
  Q_INVOKABLE void cancelDownload();
  QCoro::Task<> runExe(QString path);
  QCoro::Task<int> openDmg(QString path);

  // The file passes: expected 0 or less (no size given), or exactly expected bytes.
  static bool sizeMatches(qint64 expected, const QString& path);

  // Hooks: the upgrade dialog (info, opened by the user's check) and the
  // toast; the program that opens the installer (tests put a recorder here).
  void setDialog(std::function<void(const UpdateInfo&, bool byUser)> show) {
    m_showDialog = std::move(show);
  }
  void setToast(std::function<void(const QString&)> toast) { m_toast = std::move(toast); }
  void setOpenProgram(const QString& program) { m_openProgram = program; }

 Q_SIGNALS:
  void changed();

 private:
  UpdateInfo m_updateInfo;
  QPointer<CancelToken> m_cancelToken;
  double m_progress = 0;
  std::function<void(const UpdateInfo&, bool)> m_showDialog;
  std::function<void(const QString&)> m_toast;
  QString m_openProgram = QStringLiteral("xdg-open");
};
