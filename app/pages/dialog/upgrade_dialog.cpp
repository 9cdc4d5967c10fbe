#include "pages/dialog/upgrade_dialog.h"

#include <QDir>
#include <QUrl>
#include <cmath>
#include <memory>

#include "extensions/dialog_utils.h"
#include "extensions/guarded_zone.h"
#include "log/lr_log.h"
#include "utils/file_util.h"
#include "utils/utils.h"

namespace {
QPointer<UpgradeDialog> gCurrentUpgrade;

QUrl upgradeView() {
  return QUrl(QStringLiteral("qrc:/lirra/pages/dialog/UpgradeDialog.qml"));
}
QVariantMap upgradeProperties(QObject* dialog) {
  return {{QStringLiteral("dialog"), QVariant::fromValue(dialog)}};
}
}  // namespace

UpgradeDialog::UpgradeDialog(UpgradeModel* model, UpdateInfo info, bool byUser, QObject* parent)
    : QObject(parent), m_model(model), m_info(std::move(info)), m_byUser(byUser) {
  if (m_model) connect(m_model, &UpgradeModel::changed, this, &UpgradeDialog::changed);
}

void UpgradeDialog::show(UpgradeModel* model, const UpdateInfo& info, bool byUser) {
  GuardedZone::guarded(run(new UpgradeDialog(model, info, byUser)));
}

UpgradeDialog* UpgradeDialog::current() {
  return gCurrentUpgrade;
}

QCoro::Task<> UpgradeDialog::run(UpgradeDialog* dialog) {
  std::unique_ptr<UpgradeDialog> owned(dialog);
  gCurrentUpgrade = dialog;
  co_await showSafeDialog(QString::fromLatin1(kRouteName), upgradeView(),
                          upgradeProperties(dialog));
}

void UpgradeDialog::close() {
  SafeDialogHost::instance()->close(QString::fromLatin1(kRouteName));
}

double UpgradeDialog::progress() const {
  // Until this dialog's own download is under way the model's figure is an
  // earlier download's.
  if (m_downloadState == 0 || !m_model || !m_downloadRunning) return 0;
  return qBound(0.0, m_model->progress(), 1.0);
}

QString UpgradeDialog::progressText() const {
  return QStringLiteral("下载中 ") + QString::number(int(std::lround(progress() * 100))) +
         QStringLiteral("%");
}

QString UpgradeDialog::downloadButtonText() const {
  return m_installerPath.isEmpty() ? QStringLiteral("取消下载") : QStringLiteral("立即安装");
}

void UpgradeDialog::start() {
  if (m_started) return;
  m_started = true;
  if (!m_byUser && m_info.must == 1) GuardedZone::guarded(triggerDownload());
}

void UpgradeDialog::cancel() {
  if (m_downloadState != 0) return;
  close();
}

void UpgradeDialog::update() {
  if (m_downloadState != 0) return;
  GuardedZone::guarded(triggerDownload());
}

void UpgradeDialog::downloadButton() {
  if (!showDownloadButton() || !m_model) return;
  if (m_installerPath.isEmpty()) {
    m_model->cancelDownload();
    close();
    return;
  }
  GuardedZone::guarded(m_model->runExe(m_installerPath));
  // A forced update stays until it is installed.
  if (m_info.must != 1) close();
}

QCoro::Task<> UpgradeDialog::triggerDownload() {
  QPointer<UpgradeDialog> self(this);
  m_downloadState = 1;
  emit changed();
  const auto folder = co_await FileUtil::getInstance().getTempPath();
  if (!self || !self->m_model) co_return;
  if (!folder) {
    LRLog::logError(QStringLiteral("upgrade"), QStringLiteral("download"),
                    QStringLiteral("no application cache folder"));
    co_return;
  }
  QString name = FileUtil::getCorrectFileName(self->m_info.fileUrl);
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
    name = QStringLiteral("LirraMusic-installer");
  const QString path = *folder + name;
  if (!QDir().mkpath(*folder))
    LRLog::logError(QStringLiteral("upgrade"), QStringLiteral("download"),
                    QStringLiteral("cannot make ") + *folder);
  LRLog::logInfo(QStringLiteral("upgrade"), QStringLiteral("download"),
                 QStringLiteral("upgrade install local path: ") + path);
  UpgradeModel* model = self->m_model;
  model->download(
      path,
      [self, path] {
        // Verified; it opens on the listener's click on "立即安装".
        if (self) {
          self->m_installerPath = path;
          emit self->changed();
        }
      },
      [self] {
        if (self) self->close();
        Utils::showToast(QStringLiteral("下载安装包失败，请重新尝试!"));
      });
  // A refused download closed the dialog already (and may have deleted it).
  if (!self) co_return;
  self->m_downloadRunning = true;
  emit self->changed();
}
