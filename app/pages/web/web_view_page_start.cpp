#include "pages/web/web_view_page_start.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>

#include <minizip/zip.h>

#include "extensions/guarded_zone.h"
#include "http/api_service.h"
#include "log/lr_log.h"
#include "utils/app_clock.h"
#include "utils/file_util.h"
#include "utils/json_reader.h"

namespace {
// Every log line of the upload goes out under the same tag and sub-tag.
void logNestVale(const QString& msg) {
  LRLog::logInfo(QStringLiteral("feedBack"), QStringLiteral("nestVale"), msg);
}
}  // namespace

bool writeFolderZip(const QString& folder, const QString& zipPath) {
  {
    // Created here, never an existing file or a link planted in its place.
    QFile created(zipPath);
    // NewOnly fails when anything already exists at the path, so the zip starts as a file made by
    // this call. The QFile closes at the end of the block, before minizip reopens the path.
    if (!created.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
      logNestVale(QStringLiteral("archiveZip: could not create ") + zipPath + QStringLiteral(": ") +
                  created.errorString());
      return false;
    }
  }
  zipFile zf = zipOpen64(QFile::encodeName(zipPath).constData(), APPEND_STATUS_CREATE);
  if (!zf) {
    // Removes the empty file made above, so this failure leaves nothing behind.
    QFile::remove(zipPath);
    return false;
  }
  bool ok = true;
  QDir base(folder);
  // Symbolic links are neither followed nor added; hidden files and sub-folders are included.
  QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                  QDirIterator::Subdirectories);
  // Stops at the first write failure; a file that cannot be opened is skipped and does not count
  // as a failure.
  while (ok && it.hasNext()) {
    const QString path = it.next();
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
      // A log file that went away meanwhile is left out.
      continue;
    }
    // Entry names are relative: folder/sub/a.log is stored as "sub/a.log", so the archive holds no
    // absolute paths.
    const QByteArray name = base.relativeFilePath(path).toUtf8();
    zip_fileinfo info{};
    const QDateTime t = f.fileTime(QFileDevice::FileModificationTime);
    info.tmz_date.tm_year = uInt(t.date().year());
    // Zip months count from 0, so month 3 is stored as 2.
    info.tmz_date.tm_mon = uInt(t.date().month() - 1);
    info.tmz_date.tm_mday = uInt(t.date().day());
    info.tmz_date.tm_hour = uInt(t.time().hour());
    info.tmz_date.tm_min = uInt(t.time().minute());
    info.tmz_date.tm_sec = uInt(t.time().second());
    // Bit 11: the name is UTF-8.
    ok = zipOpenNewFileInZip4_64(zf, name.constData(), &info, nullptr, 0, nullptr, 0, nullptr,
                                 Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                 Z_DEFAULT_STRATEGY, nullptr, 0, 0, 1 << 11, 1) == ZIP_OK;
    // Copies the file in 64 KiB chunks; an empty read ends the entry.
    while (ok) {
      const QByteArray chunk = f.read(64 * 1024);
      if (chunk.isEmpty()) break;
      ok = zipWriteInFileInZip(zf, chunk.constData(), unsigned(chunk.size())) == ZIP_OK;
    }
    // The entry is closed even after a failed write so the archive can still be closed; a close
    // failure also clears ok.
    if (zipCloseFileInZip(zf) != ZIP_OK) ok = false;
  }
  if (zipClose(zf, nullptr) != ZIP_OK) ok = false;
  // Any failure deletes the partial zip, so the caller never gets a file from a failed run.
  if (!ok) QFile::remove(zipPath);
  return ok;
}

WebViewPageStart::WebViewPageStart() {
  // The default uploader is the real API call; setUploader replaces it.
  m_uploader = [](Json message, QString zip) {
    return ApiService::uploadNewUserLog(std::move(message), std::move(zip));
  };
}

WebViewPageStart& WebViewPageStart::instance() {
  // A function-local static, built on first use and shared by WebPage and tests.
  static WebViewPageStart s;
  return s;
}

QCoro::Task<> WebViewPageStart::init() {
  // Clears the busy flag each time the feedback page is opened.
  m_uploading = false;
  const QString folder = co_await FileUtil::getInstance().requestAppCachePath();
  m_logFolder = folder;
  logNestVale(QStringLiteral("lrCacheBasePath: ") + folder + QStringLiteral("="));
}

bool WebViewPageStart::allowNavDelegateScheme(const QString& address) {
  if (address.isEmpty()) return false;
  // Logged without the query, so the JSON carried in "data" stays out of this line.
  logNestVale(QStringLiteral("OnPageStart==") +
              QUrl(address).adjusted(QUrl::RemoveQuery).toString() + QStringLiteral("="));
  // Strict parsing refuses addresses with invalid characters; those are logged together with the
  // full address and not handled.
  const QUrl url(address, QUrl::StrictMode);
  if (!url.isValid()) {
    logNestVale(QStringLiteral("allowNavDelegateScheme.catch(e): ") + url.errorString() +
                QStringLiteral("=strUrlScheme=") + address + QStringLiteral("="));
    return false;
  }
  if (!url.scheme().startsWith(QLatin1String("ovlet"))) return false;
  handleWebViewOnPageScheme(address);
  return true;
}

void WebViewPageStart::handleWebViewOnPageScheme(const QString& address) {
  const QUrl url(address, QUrl::StrictMode);
  if (url.scheme() == QLatin1String("ovlet")) handleNestVale(address);
}

void WebViewPageStart::handleNestVale(const QString& address) {
  if (!address.contains(QLatin1String("ovlet://feedback/info"))) return;
  const QUrlQuery query{QUrl(address)};
  // FullyDecoded turns the URI-encoded parameter back into JSON text before it is parsed.
  const QString data = query.queryItemValue(QStringLiteral("data"), QUrl::FullyDecoded);
  Json message;
  try {
    // A value that does not parse as an object stops here with the reason logged, before the busy
    // check.
    message = JsonReader::parseObject(data.toStdString());
  } catch (const std::exception& e) {
    logNestVale(QStringLiteral("handleWebViewOnPageStart.catch(e): ") +
                QString::fromUtf8(e.what()));
    return;
  }
  if (m_uploading) {
    logNestVale(QStringLiteral("uploadLogNestVale=日志正在上传"));
    return;
  }
  // Set before the coroutine starts, so a request that arrives while the zip is still being
  // written is already dropped.
  m_uploading = true;
  GuardedZone::guarded(uploadLogNestVale(std::move(message)));
}

QString WebViewPageStart::zipName(const QDateTime& t) {
  // 9:05:07 gives "..._9_5_7.zip": no zero padding, one-second resolution.
  return QStringLiteral("log_%1_%2_%3_%4_%5_%6.zip")
      .arg(t.date().year())
      .arg(t.date().month())
      .arg(t.date().day())
      .arg(t.time().hour())
      .arg(t.time().minute())
      .arg(t.time().second());
}

QCoro::Task<QString> WebViewPageStart::archiveZip() {
  // Looks the folder up here when init has not set it.
  if (m_logFolder.isEmpty()) m_logFolder = co_await FileUtil::getInstance().requestAppCachePath();
  // A folder of its own (only this user may enter it, its name not
  // guessable) in the temporary folder: nobody can plant a file or a link
  // where the zip goes.
  QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/lirra-feedback-XXXXXX"));
  // The X's of the template become random characters. On any early return, the QTemporaryDir
  // deletes the folder as it goes out of scope.
  if (!folder.isValid()) {
    logNestVale(QStringLiteral("archiveZip: no private folder in ") + QDir::tempPath() +
                QStringLiteral(": ") + folder.errorString());
    co_return QString();
  }
  // The name uses the local time from AppClock.
  const QString zip = folder.filePath(zipName(AppClock::now().toLocalTime()));
  if (!writeFolderZip(m_logFolder, zip)) {
    logNestVale(QStringLiteral("archiveZip: could not write ") + zip);
    co_return QString();
  }
  // Kept after success so the uploader can read the zip; removeZip deletes both later.
  folder.setAutoRemove(false);
  co_return zip;
}

void WebViewPageStart::removeZip(const QString& zip) {
  // The zip goes first, then its parent folder. rmdir removes only an empty folder, so a folder
  // still holding anything stays. Both failures are only logged.
  if (!QFile::remove(zip)) logNestVale(QStringLiteral("could not delete ") + zip);
  const QString folder = QFileInfo(zip).absolutePath();
  if (!QDir().rmdir(folder)) logNestVale(QStringLiteral("could not delete ") + folder);
}

QCoro::Task<bool> WebViewPageStart::uploadLogNestVale(Json message) {
  // Also set here for callers that await this directly, such as tests.
  m_uploading = true;
  LRLog::userClick();
  const QString zip = co_await archiveZip();
  logNestVale(QStringLiteral("uploadLog==") + QString::fromStdString(message.dump()) +
              QStringLiteral("=zipPath==") + zip + QStringLiteral("="));
  bool result = false;
  // Without a zip nothing is uploaded and the result stays false.
  if (!zip.isEmpty()) {
    result = co_await m_uploader(message, zip);
    // Deleted whatever the upload returned.
    removeZip(zip);
  }
  // Cleared on both paths so the next request can start.
  m_uploading = false;
  logNestVale(QStringLiteral("uploadNewUserLog==") +
              (result ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral("="));
  co_return result;
}
