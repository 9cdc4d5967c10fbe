#include "models/upgrade_model.h"

#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include <QCoroProcess>

#include "http/api_service.h"
#include "http/http_utils.h"
#include "log/lr_log.h"
#include "main/debug_print.h"
#include "utils/json_reader.h"
#include "utils/utils.h"

void UpdateInfo::fromJson(const Json& j) {
  namespace JR = JsonReader;
  JR::requireObject(j, "version answer");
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
  *this = next;
}

UpgradeModel::UpgradeModel(QObject* parent) : QObject(parent) {
  m_toast = [](const QString& text) { Utils::showToast(text); };
}

QCoro::Task<> UpgradeModel::checkPop() {
  QPointer<UpgradeModel> self(this);
  const auto answer = co_await ApiService::updateCheckPopup();
  if (!self) co_return;
  try {
    m_updateInfo.fromJson(answer);
  } catch (const std::exception& e) {
    debugPrint(QStringLiteral("checkPop: ") + QString::fromUtf8(e.what()));
    co_return;
  }
  if (m_updateInfo.update != 0) {
    ApiService::updateReport(m_updateInfo.id);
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
  if (m_updateInfo.update != 0) {
    if (m_showDialog) m_showDialog(m_updateInfo, true);
  } else if (m_toast) {
    m_toast(QStringLiteral("您的软件已是最新版"));
  }
}

bool UpgradeModel::sizeMatches(qint64 expected, const QString& path) {
  if (expected <= 0) return true;
  return QFileInfo(path).isFile() && QFileInfo(path).size() == expected;
}

void UpgradeModel::download(const QString& savePath, std::function<void()> onSuccess,
                            std::function<void()> onFailure) {
  if (m_cancelToken) return;
  const QString name = QFileInfo(savePath).fileName();
  const QUrl url(m_updateInfo.fileUrl);
  if (url.scheme() != QLatin1String("https") || url.host().isEmpty() || name.isEmpty() ||
      name == QLatin1String(".") || name == QLatin1String("..")) {
    // Only an installer that came over https is ever opened.
    LRLog::logError(
        QStringLiteral("upgrade"), QStringLiteral("download"),
        QStringLiteral("download package refused: not an https address or no file name"));
    if (onFailure) onFailure();
    return;
  }
  auto* token = new CancelToken(this);
  m_cancelToken = token;
  const qint64 expected = m_updateInfo.fileSize;
  QPointer<UpgradeModel> self(this);
  auto finish = [self, token] {
    token->cancel();
    token->deleteLater();
    if (self) {
      if (self->m_cancelToken == token) self->m_cancelToken.clear();
      Q_EMIT self->changed();
    }
  };
  HttpUtils::downloadX(
      m_updateInfo.fileUrl, savePath, token,
      [=] {
        if (sizeMatches(expected, savePath)) {
          if (onSuccess) onSuccess();
        } else {
          LRLog::logError(QStringLiteral("upgrade"), QStringLiteral("download"),
                          QStringLiteral("download package content length error"));
          if (onFailure) onFailure();
        }
        finish();
      },
      [=](const TransferError& e) {
        LRLog::logInfo(QStringLiteral("upgrade"), QStringLiteral("download"),
                       QStringLiteral("download package ") + e.message);
        if (onFailure) onFailure();
        finish();
      },
      [self](qint64 received, qint64 total) {
        if (!self) return;
        if (total != 0) self->m_progress = double(received) / double(total);
        Q_EMIT self->changed();
      });
}

void UpgradeModel::cancelDownload() {
  if (!m_cancelToken) return;
  CancelToken* token = m_cancelToken;
  m_cancelToken.clear();
  token->cancel();
  token->deleteLater();
}

QCoro::Task<> UpgradeModel::runExe(QString path) {
  co_await openDmg(path);
}

QCoro::Task<int> UpgradeModel::openDmg(QString path) {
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
