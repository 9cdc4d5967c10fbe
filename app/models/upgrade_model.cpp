/*
 * Fills UpdateInfo from the version service and carries the installer from fetch to opening.
 * checkPop and checkUpdate both overwrite the shared m_updateInfo and differ only in what they do
 * when no update exists; download reads that same m_updateInfo, so its checks apply to the last
 * answer read. download, cancelDownload and the pending digest check share m_cancelToken and
 * m_generation: a digest result is dropped once the generation has moved or the token is gone.
 * runExe accepts only the path that the last successful download stored in m_verifiedPath, then
 * hands it to openDmg.
 */
#include "models/upgrade_model.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThreadPool>
#include <QUrl>

#include <QCoroProcess>

#include "extensions/guarded_zone.h"
#include "http/api_service.h"
#include "http/http_utils.h"
#include "log/lr_log.h"
#include "utils/build_settings.h"
#include "utils/debug_print.h"
#include "utils/json_reader.h"
#include "utils/utils.h"

void UpdateInfo::fromJson(const Json& j) {
  namespace JR = JsonReader;
  JR::requireObject(j, "version answer");
  // Works on a copy and assigns it back only after every key has been read, so a throw part-way
  // leaves *this unchanged. Each getOr falls back to the current field, so a key missing from this
  // answer keeps what an earlier answer set.
  UpdateInfo next = *this;
  next.id = JR::getOr<qint64>(j, "id", id);
  next.title = JR::getOr<QString>(j, "title", title);
  next.subtitle = JR::getOr<QString>(j, "subtitle", subtitle);
  next.intro = JR::getOr<QString>(j, "intro", intro);
  next.fileUrl = JR::getOr<QString>(j, "fileUrl", fileUrl);
  next.fileSize = JR::getOr<qint64>(j, "fileSize", fileSize);
  next.must = JR::getOr<qint64>(j, "must", must);
  next.version = JR::getOr<QString>(j, "version", version);
  next.update = JR::getOr<qint64>(j, "update", update);
  next.sha256 = JR::getOr<QString>(j, "sha256", sha256);
  *this = next;
}

namespace {
// A function-local static shared by every UpgradeModel and built on first use, so setDialogOpener
// may run before any model exists.
UpgradeModel::DialogOpener& dialogOpener() {
  static UpgradeModel::DialogOpener opener;
  return opener;
}
}  // namespace

void UpgradeModel::setDialogOpener(DialogOpener opener) {
  dialogOpener() = std::move(opener);
}

UpgradeModel::UpgradeModel(QObject* parent) : QObject(parent) {
  m_toast = [](const QString& text) { Utils::showToast(text); };
  // The opener is copied when the model is built: a later setDialogOpener does not reach models
  // that already exist, and with no opener installed m_showDialog stays empty and the checks show
  // no dialog.
  if (dialogOpener()) {
    DialogOpener opener = dialogOpener();
    m_showDialog = [this, opener](const UpdateInfo& info, bool byUser) {
      opener(this, info, byUser);
    };
  }
}

QCoro::Task<> UpgradeModel::checkPop() {
  // Taken before the await: the model may be destroyed while the request is pending, and no member
  // may be touched after that.
  QPointer<UpgradeModel> self(this);
  const auto answer = co_await ApiService::updateCheckPopup();
  if (!self) co_return;
  try {
    m_updateInfo.fromJson(answer);
  } catch (const std::exception& e) {
    debugPrint(QStringLiteral("checkPop: ") + QString::fromUtf8(e.what()));
    co_return;
  }
  // The start-up check reports the offered version id to the service (the report is not awaited)
  // and opens the dialog with byUser false; with no update it stays silent.
  if (m_updateInfo.update != 0) {
    GuardedZone::guarded(ApiService::updateReport(m_updateInfo.id));
    if (m_showDialog) m_showDialog(m_updateInfo, false);
  }
}

QCoro::Task<> UpgradeModel::checkUpdate() {
  QPointer<UpgradeModel> self(this);
  const auto answer = co_await ApiService::updateCheck();
  if (!self) co_return;
  try {
    m_updateInfo.fromJson(answer);
  } catch (const std::exception& e) {
    debugPrint(QStringLiteral("checkUpdate: ") + QString::fromUtf8(e.what()));
    co_return;
  }
  // Unlike checkPop, the user's check sends no report and tells the user through the toast when no
  // newer version exists.
  if (m_updateInfo.update != 0) {
    if (m_showDialog) m_showDialog(m_updateInfo, true);
  } else if (m_toast) {
    m_toast(QStringLiteral("您的软件已是最新版"));
  }
}

bool UpgradeModel::sizeMatches(qint64 expected, const QString& path) {
  // expected > 0 is tested first, so a missing size fails even for an empty file; a directory at
  // the path fails isFile.
  return expected > 0 && QFileInfo(path).isFile() && QFileInfo(path).size() == expected;
}

bool UpgradeModel::isAllowedInstallerUrl(const QString& fileUrl) {
  const QUrl url(fileUrl);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
    return false;
  // Entries are trimmed, empty ones skipped and hosts compared without case, but only as whole
  // names: with the setting "h1, ,H2" the hosts h1 and h2 pass, a sub-host of h1 does not, and an
  // empty setting allows none.
  const QStringList hosts =
      BuildSettings::value(QStringLiteral("upgrade/installerHosts")).split(QLatin1Char(','));
  for (const QString& h : hosts)
    if (!h.trimmed().isEmpty() && url.host().compare(h.trimmed(), Qt::CaseInsensitive) == 0)
      return true;
  return false;
}

namespace {

bool isHexDigest(const QString& text) {
  // Exactly 64 characters, each a decimal digit or a to f in either case; the case is folded with
  // toLower before the digest comparison in download.
  if (text.size() != 64) return false;
  for (QChar c : text)
    if (!c.isDigit() && !(c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')))
      return false;
  return true;
}

// The hex SHA-256 of a file, empty when it cannot be read. Runs on a pool
// thread: an installer is large.
QString fileSha256(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QString();
  QCryptographicHash hash(QCryptographicHash::Sha256);
  // A read failure gives an empty string, which can never equal a digest that passed isHexDigest.
  if (!hash.addData(&f)) return QString();
  return QString::fromLatin1(hash.result().toHex());
}

void failDownload(const QString& why, const std::function<void()>& onFailure) {
  LRLog::logError(QStringLiteral("upgrade"), QStringLiteral("download"), why);
  if (onFailure) onFailure();
}

}  // namespace

void UpgradeModel::download(const QString& savePath, std::function<void()> onSuccess,
                            std::function<void()> onFailure) {
  // A second download while one runs returns at once and calls neither callback.
  if (m_cancelToken) return;
  // Only the file-name part of the path is checked: a path with no name, or ending in . or .., is
  // refused before any request.
  const QString name = QFileInfo(savePath).fileName();
  if (!isAllowedInstallerUrl(m_updateInfo.fileUrl) || name.isEmpty() ||
      name == QLatin1String(".") || name == QLatin1String("..")) {
    failDownload(
        QStringLiteral(
            "download package refused: not an https address of an installer host, or no file name"),
        onFailure);
    return;
  }
  if (m_updateInfo.fileSize <= 0) {
    failDownload(QStringLiteral("download package refused: the version answer gives no size"),
                 onFailure);
    return;
  }
  if (!isHexDigest(m_updateInfo.sha256)) {
    failDownload(
        QStringLiteral("download package refused: the version answer gives no sha256 digest"),
        onFailure);
    return;
  }
  // Clearing the verified path first makes runExe refuse the old file as soon as a new download
  // starts, whatever its outcome; the generation bump makes a digest check still queued from an
  // earlier download drop its result.
  m_verifiedPath.clear();
  ++m_generation;
  // A new download counts from nothing, also after an earlier one ended.
  m_progress = 0;
  Q_EMIT changed();
  // The token is parented to the model and held through a QPointer; downloading() reads true while
  // m_cancelToken is set.
  auto* token = new CancelToken(this);
  m_cancelToken = token;
  // Size and digest are captured now, so a later version answer that changes m_updateInfo does not
  // alter the checks of this download.
  const qint64 expected = m_updateInfo.fileSize;
  const QString digest = m_updateInfo.sha256.toLower();
  QPointer<UpgradeModel> self(this);
  // Clears m_cancelToken only if it still holds this download's token, so a late finish does not
  // clear the token of a newer download.
  auto finish = [self, token] {
    token->cancel();
    token->deleteLater();
    if (self) {
      if (self->m_cancelToken == token) self->m_cancelToken.clear();
      Q_EMIT self->changed();
    }
  };
  // The path is stored before onSuccess runs, so the success callback may pass it straight to
  // runExe.
  auto accept = [self, savePath, onSuccess] {
    if (self) self->m_verifiedPath = savePath;
    if (onSuccess) onSuccess();
  };
  HttpUtils::downloadX(
      m_updateInfo.fileUrl, savePath, token,
      [=] {
        // The size is checked on the App thread before hashing, so a short or over-long file fails
        // without being read.
        if (!sizeMatches(expected, savePath)) {
          failDownload(QStringLiteral("download package content length error"), onFailure);
          finish();
          return;
        }
        // The download counts as running until its digest is known; a
        // download cancelled meanwhile calls neither callback.
        const quint64 generation = self ? self->m_generation : 0;
        // The hash runs on a pool thread; its result comes back through a queued call on the
        // application object, so the checks and callbacks run on the App thread.
        QThreadPool::globalInstance()->start([=] {
          const QString actual = fileSha256(savePath);
          QMetaObject::invokeMethod(
              QCoreApplication::instance(),
              [=] {
                if (!self || self->m_generation != generation || !self->m_cancelToken) return;
                if (actual == digest)
                  accept();
                else
                  failDownload(QStringLiteral("download package sha256 mismatch"), onFailure);
                // finish runs after either callback, so downloading() still reads true inside
                // onSuccess and onFailure.
                finish();
              },
              Qt::QueuedConnection);
        });
      },
      [=](const TransferError& e) {
        // A transfer error is logged at info level and calls onFailure directly, not through
        // failDownload.
        LRLog::logInfo(QStringLiteral("upgrade"), QStringLiteral("download"),
                       QStringLiteral("download package ") + e.message);
        if (onFailure) onFailure();
        finish();
      },
      [self](qint64 received, qint64 total) {
        if (!self) return;
        // A total of 0 keeps the last fraction; for example 5 of 20 bytes gives 0.25. changed is
        // emitted either way.
        if (total != 0) self->m_progress = double(received) / double(total);
        Q_EMIT self->changed();
      });
}

void UpgradeModel::cancelDownload() {
  if (!m_cancelToken) return;
  // The token is taken out of m_cancelToken before it is cancelled, and the generation bump makes
  // a digest check still pending discard its result.
  CancelToken* token = m_cancelToken;
  m_cancelToken.clear();
  ++m_generation;
  token->cancel();
  token->deleteLater();
}

QCoro::Task<> UpgradeModel::runExe(QString path) {
  // The path must equal the one the last download verified and still have the announced size, so a
  // file replaced after verification by one of another size is refused.
  if (path.isEmpty() || path != m_verifiedPath || !sizeMatches(m_updateInfo.fileSize, path)) {
    LRLog::logError(
        QStringLiteral("upgrade"), QStringLiteral("runExe"),
        QStringLiteral("refused to open a file that is not the verified installer: ") + path);
    co_return;
  }
  co_await openDmg(path);
}

QCoro::Task<int> UpgradeModel::openDmg(QString path) {
  // Runs m_openProgram with the path as its single argument and merged output, waiting without a
  // timeout; the result is -1 when the program cannot start or does not exit normally, otherwise
  // its exit code.
  QProcess process;
  process.setProgram(m_openProgram);
  process.setArguments({path});
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start();
  if (!co_await qCoro(process).waitForStarted()) {
    debugPrint(QStringLiteral("执行过程中出错: ") + process.errorString());
    co_return -1;
  }
  co_await qCoro(process).waitForFinished(std::chrono::milliseconds(-1));
  const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  if (code != 0)
    debugPrint(QStringLiteral("打开 DMG 文件失败: ") + QString::fromUtf8(process.readAll()));
  else
    debugPrint(QStringLiteral("DMG 文件已成功打开: ") + path);
  co_return code;
}
