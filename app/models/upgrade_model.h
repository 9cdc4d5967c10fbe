#pragma once

// UpgradeModel: the version check, the installer download and its opening.
//
// checkPop() (at start) and checkUpdate() (asked by the user) fill
// updateInfo from the version service; when a newer version exists the
// upgrade dialog is shown through the dialog hook. download() fetches
// fileUrl to a path. The installer is code that the user will run, so it is
// handed on only when
//   - fileUrl is an https address on one of the hosts of the setting
//     "upgrade/installerHosts" (comma-separated host names),
//   - the answer announced its size (fileSize > 0) and the file has exactly
//     that many bytes (an empty or short file fails),
//   - the answer gives its SHA-256 ("sha256", 64 hex digits) and the file
//     has that digest (an answer without one is refused before fetching).
// runExe() opens only the file that the last download verified, with
// "xdg-open <path>" (an argument vector through QProcess, never a shell).
// The dialog calls it on the user's click only: nothing opens an installer
// by itself.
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
  QString sha256;     // hex SHA-256 of the installer; empty: not given (refused)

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

  // The file passes: a size was announced (above 0) and the file has
  // exactly that many bytes.
  static bool sizeMatches(qint64 expected, const QString& path);
  // fileUrl may be fetched: https, and its host is one of the setting's.
  static bool isAllowedInstallerUrl(const QString& fileUrl);
  // The path that the last download verified (empty: none).
  const QString& verifiedPath() const { return m_verifiedPath; }

  // Hooks: the upgrade dialog (info, opened by the user's check) and the
  // toast; the program that opens the installer (tests put a recorder here).
  void setDialog(std::function<void(const UpdateInfo&, bool byUser)> show) {
    m_showDialog = std::move(show);
  }
  void setToast(std::function<void(const QString&)> toast) { m_toast = std::move(toast); }
  // The dialog of every model made after it (the start-up installs the
  // upgrade dialog here; setDialog replaces it for one model).
  using DialogOpener = std::function<void(UpgradeModel*, const UpdateInfo&, bool byUser)>;
  static void setDialogOpener(DialogOpener opener);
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
  QString m_verifiedPath;
  quint64 m_generation = 0;  // counts downloads started and cancelled
};
