// The upgrade dialog with UpgradeModel against the fake's version answer
// and installer file: a forced update downloads at once, is verified and
// handed to the system's opener; a truncated or altered file ends with the
// failure toast and nothing is opened. The button states of each kind.

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include "models/upgrade_model.h"
#include "pages/dialog/upgrade_dialog.h"
#include "settings_env.h"

using namespace settings_test;

namespace {
const char* kName = "LirraMusic-2.0.0.deb";
}

class UpgradeDialogTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    ASSERT_TRUE(tmp.isValid());
    // The system's opener: records what it was asked to open.
    opener = tmp.path() + "/opener.sh";
    opened = tmp.path() + "/opened.txt";
    QFile f(opener);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("#!/bin/sh\necho \"$1\" >> '%1'\n").arg(opened).toUtf8());
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    model = std::make_unique<UpgradeModel>();
    model->setOpenProgram(opener);
  }
  void TearDown() override {
    model.reset();
    SettingsTest::TearDown();
  }
  void offer(const char* kind, int must, const char* serve = nullptr) {
    json file = {{"name", kName}, {"size", 300000}};
    if (serve) file["serve"] = serve;
    svc::apiControl("POST", "/__control/file", file);
    svc::setState(
        {{"version",
          {{kind,
            {{"id", 5},
             {"update", 1},
             {"must", must},
             {"version", "2.0.0"},
             {"intro", "修复问题"},
             {"installer", kName},
             {"installerHost", "127.0.0.1:" + std::to_string(svc::env().api->port())}}}}}});
  }
  QStringList openedFiles() const {
    QFile f(opened);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  }
  QTemporaryDir tmp;
  QString opener, opened;
  std::unique_ptr<UpgradeModel> model;
};

TEST_F(UpgradeDialogTest, AForcedUpdateDownloadsVerifiesAndHandsTheFileOn) {
  offer("popup", 1);
  syncAwait(model->checkPop());
  ASSERT_TRUE(spinUntil([] { return UpgradeDialog::current() != nullptr; }));
  UpgradeDialog* d = UpgradeDialog::current();
  EXPECT_EQ(d->title(), "发现新版本 2.0.0");
  d->start();  // the view's first build
  EXPECT_EQ(d->downloadState(), 1);
  EXPECT_FALSE(d->showDownloadButton()) << "a forced update has no button";
  EXPECT_DOUBLE_EQ(d->cardHeight(), 377);
  ASSERT_TRUE(spinUntil([&] { return !openedFiles().isEmpty(); }));
  const QString path = openedFiles().first();
  EXPECT_EQ(d->installerPath(), path);
  EXPECT_TRUE(path.endsWith(QString("/") + kName));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray bytes = f.readAll();
  EXPECT_EQ(bytes.size(), 300000);
  EXPECT_EQ(d->progressText(), "下载中 100%");
  EXPECT_EQ(openDialogs(), std::vector<QString>{UpgradeDialog::kRouteName}) << "stays open";
  EXPECT_EQ(openedFiles().size(), 1);
}

TEST_F(UpgradeDialogTest, ATruncatedOrAlteredFileIsNeverOpened) {
  for (const char* serve : {"truncated", "altered"}) {
    SCOPED_TRACE(serve);
    offer("popup", 1, serve);
    syncAwait(model->checkPop());
    ASSERT_TRUE(spinUntil([] { return UpgradeDialog::current() != nullptr; }));
    UpgradeDialog::current()->start();
    EXPECT_TRUE(spinUntil([] { return openDialogs().empty(); })) << "the failure closes it";
    EXPECT_EQ(toastText(), "下载安装包失败，请重新尝试!");
    EXPECT_TRUE(model->verifiedPath().isEmpty());
    EXPECT_TRUE(openedFiles().isEmpty());
  }
}

TEST_F(UpgradeDialogTest, ButtonsOfTheOwnCheck) {
  // A forced update from the listener's own check starts like an optional
  // one and shows no button once downloading.
  offer("check", 1);
  syncAwait(model->checkUpdate());
  ASSERT_TRUE(spinUntil([] { return UpgradeDialog::current() != nullptr; }));
  UpgradeDialog* d = UpgradeDialog::current();
  d->start();
  EXPECT_EQ(d->downloadState(), 0) << "waits for 更新";
  d->update();
  EXPECT_EQ(d->downloadState(), 1);
  EXPECT_FALSE(d->showDownloadButton());
  ASSERT_TRUE(spinUntil([&] { return !openedFiles().isEmpty(); }));
  SafeDialogHost::instance()->close(UpgradeDialog::kRouteName);
  ASSERT_TRUE(spinUntil([] { return openDialogs().empty(); }));

  // Optional: 取消下载 while downloading, 立即安装 after; it opens again.
  offer("check", 0);
  syncAwait(model->checkUpdate());
  ASSERT_TRUE(spinUntil([] { return UpgradeDialog::current() != nullptr; }));
  d = UpgradeDialog::current();
  d->update();
  EXPECT_TRUE(d->showDownloadButton());
  EXPECT_EQ(d->downloadButtonText(), "取消下载");
  EXPECT_DOUBLE_EQ(d->cardHeight(), 417);
  ASSERT_TRUE(spinUntil([&] { return openedFiles().size() == 2; }));
  EXPECT_EQ(d->downloadButtonText(), "立即安装");
  d->downloadButton();
  EXPECT_TRUE(spinUntil([&] { return openedFiles().size() == 3; }));
  EXPECT_TRUE(spinUntil([] { return openDialogs().empty(); }));
}

TEST_F(UpgradeDialogTest, AnAddressOutsideTheInstallerHostsIsNeverFetched) {
  svc::apiControl("POST", "/__control/file", {{"name", kName}, {"size", 1000}});
  svc::setState({{"version",
                  {{"popup",
                    {{"id", 6},
                     {"update", 1},
                     {"must", 1},
                     {"version", "2.0.1"},
                     {"installer", kName},
                     {"installerHost", "download.invalid"}}}}}});
  syncAwait(model->checkPop());
  ASSERT_TRUE(spinUntil([] { return UpgradeDialog::current() != nullptr; }));
  UpgradeDialog::current()->start();
  EXPECT_TRUE(spinUntil([] { return openDialogs().empty(); }));
  EXPECT_EQ(toastText(), "下载安装包失败，请重新尝试!");
  EXPECT_TRUE(openedFiles().isEmpty());
  EXPECT_TRUE(svc::apiRequests("/files/" + std::string(kName)).empty());
}
