#pragma once

// WebViewPageStart: the feedback log upload. The feedback page asks for the
// App's logs by navigating to "ovlet://feedback/info?data=<URI-encoded JSON
// object>"; this zips the log folder ("lrlog" under the application cache
// folder) as log_Y_M_D_h_m_s.zip (local time, no leading zeros) into a new
// private folder ("lirra-feedback-" and random letters, mode 0700) in the
// temporary folder, the zip itself created anew (never an existing file or
// a link), uploads it with the object's "id" as the feedback id
// (ApiService::uploadNewUserLog), then deletes the zip and its folder,
// whatever the outcome. One upload runs at a time; a second request meanwhile is logged
// ("uploadLogNestVale=日志正在上传") and dropped.
//
// The web-page window hands over only navigations of its main frame while
// that frame shows the trusted https feedback page (WebPage checks it);
// allowNavDelegateScheme itself recognises any "ovlet..." scheme.
// Log lines: LRLog::logInfo, tag "feedBack", sub-tag "nestVale".
//
// Thread rule: App thread only.

#include <QDateTime>
#include <QString>
#include <functional>

#include <QCoroTask>
#include <nlohmann/json.hpp>

class WebViewPageStart {
 public:
  using Json = nlohmann::ordered_json;
  static WebViewPageStart& instance();

  // Clears the uploading flag and looks the log folder up.
  QCoro::Task<> init();
  // True when the address's scheme starts with "ovlet" (then handled).
  bool allowNavDelegateScheme(const QString& address);
  bool uploading() const { return m_uploading; }

  // The zip's name for a local time.
  static QString zipName(const QDateTime& local);
  // Zips the log folder into a new private folder in the temporary folder;
  // empty on failure.
  QCoro::Task<QString> archiveZip();
  // Deletes a zip of archiveZip and its folder.
  static void removeZip(const QString& zip);
  // The whole upload of one feedback message (tests await it).
  QCoro::Task<bool> uploadLogNestVale(Json message);

  // Tests: the upload call (default ApiService::uploadNewUserLog).
  void setUploader(std::function<QCoro::Task<bool>(Json, QString)> uploader) {
    m_uploader = std::move(uploader);
  }

 private:
  WebViewPageStart();
  void handleWebViewOnPageScheme(const QString& address);
  void handleNestVale(const QString& address);

  bool m_uploading = false;
  QString m_logFolder;
  std::function<QCoro::Task<bool>(Json, QString)> m_uploader;
};

// Writes folder's files (sub-folders included, paths relative to folder)
// into a new zip at zipPath, which must not exist yet (not even as a
// link); false (and no file of its making) on any failure.
bool writeFolderZip(const QString& folder, const QString& zipPath);
