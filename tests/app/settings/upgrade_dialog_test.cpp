// The upgrade dialog with UpgradeModel against the fake's version answer
// and installer file: a forced update downloads at once and is verified; the
// installer is handed to the system's opener only on "立即安装"; a truncated
// or altered file, or an answer without its digest, ends with the failure
// toast and nothing is opened. The button states of each kind, the progress
// text and the cancel.

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>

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
  // The version answer of that kind for an installer of 300000 bytes; the
  // fake fills in its size and digest unless `answer` gives them.
  void offer(const char* kind, int must, const char* serve = nullptr, json answer = {},
             int chunkDelayMs = 0) {
    json file = {{"name", kName}, {"size", 300000}};
    if (serve) file["serve"] = serve;
    if (chunkDelayMs) file["chunk_delay_ms"] = chunkDelayMs;
    svc::apiControl("POST", "/__control/file", file);
    json info = {{"id", 5},
                 {"update", 1},
                 {"must", must},
                 {"version", "2.0.0"},
                 {"intro", "修复问题"},
                 {"installer", kName},
                 {"installerHost", "127.0.0.1:" + std::to_string(svc::env().api->port())}};
    if (answer.is_object()) info.update(answer);
    svc::setState({{"version", {{kind, info}}}});
  }
  static size_t fetches() { return svc::apiRequests("/files/" + std::string(kName)).size(); }
  QStringList openedFiles() const {
    QFile f(opened);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  }
  QTemporaryDir tmp;
  QString opener, opened;
  std::unique_ptr<UpgradeModel> model;
};

TEST_F(UpgradeDialogTest, AForcedUpdateDownloadsVerifiesAndOpensOnlyOnTheClick) {
  offer("popup", 1);
  syncAwait(model->checkPop());
  ASSERT_TRUE(spinUntil([] { return UpgradeDialog::current() != nullptr; }));
  UpgradeDialog* d = UpgradeDialog::current();
  EXPECT_EQ(d->title(), "发现新版本 2.0.0");
  d->start();  // the view's first build
  EXPECT_EQ(d->downloadState(), 1);
  EXPECT_FALSE(d->showDownloadButton()) << "a forced update has no button while downloading";
  EXPECT_DOUBLE_EQ(d->cardHeight(), 377);
  ASSERT_TRUE(spinUntil([&] { return !d->installerPath().isEmpty(); }));
  const QString path = d->installerPath();
  EXPECT_TRUE(path.endsWith(QString("/") + kName));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll().size(), 300000);
  EXPECT_EQ(d->progressText(), "下载中 100%");
  // Nothing opens by itself: the verified installer waits for the click.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(openedFiles().isEmpty());
  ASSERT_TRUE(d->showDownloadButton());
  EXPECT_EQ(d->downloadButtonText(), "立即安装");
  d->downloadButton();
  ASSERT_TRUE(spinUntil([&] { return !openedFiles().isEmpty(); }));
  EXPECT_EQ(openedFiles(), QStringList{path});
  EXPECT_EQ(openDialogs(), std::vector<QString>{UpgradeDialog::kRouteName})
      << "a forced update stays open";
}

// The version answer must give the installer's digest: without one (or with
// one that is no digest) nothing is fetched and the failure toast shows.
TEST_F(UpgradeDialogTest, AnAnswerWithoutItsDigestIsRefused) {
  for (const char* digest : {"", "abc"}) {
    SCOPED_TRACE(digest);
    offer("popup", 1, nullptr, {{"sha256", digest}});
    const size_t before = fetches();
    syncAwait(model->checkPop());
    ASSERT_TRUE(spinUntil([] { return UpgradeDialog::current() != nullptr; }));
    UpgradeDialog::current()->start();
    EXPECT_TRUE(spinUntil([] { return openDialogs().empty(); }));
    EXPECT_EQ(toastText(), "下载安装包失败，请重新尝试!");
    EXPECT_EQ(fetches(), before);
    EXPECT_TRUE(openedFiles().isEmpty());
  }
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
  // one and shows no button while downloading.
  offer("check", 1);
  syncAwait(model->checkUpdate());
  ASSERT_TRUE(spinUntil([] { return UpgradeDialog::current() != nullptr; }));
  UpgradeDialog* d = UpgradeDialog::current();
  d->start();
  EXPECT_EQ(d->downloadState(), 0) << "waits for 更新";
  d->update();
  EXPECT_EQ(d->downloadState(), 1);
  EXPECT_FALSE(d->showDownloadButton());
  ASSERT_TRUE(spinUntil([&] { return !d->installerPath().isEmpty(); }));
  EXPECT_TRUE(d->showDownloadButton());
  EXPECT_EQ(d->downloadButtonText(), "立即安装");
  SafeDialogHost::instance()->close(UpgradeDialog::kRouteName);
  ASSERT_TRUE(spinUntil([] { return openDialogs().empty(); }));
  EXPECT_TRUE(openedFiles().isEmpty()) << "closed without the click: nothing opened";

  // Optional: 取消下载 while downloading, 立即安装 after; a second download
  // counts from 0 again.
  offer("check", 0);
  syncAwait(model->checkUpdate());
  ASSERT_TRUE(spinUntil([] { return UpgradeDialog::current() != nullptr; }));
  d = UpgradeDialog::current();
  ASSERT_DOUBLE_EQ(model->progress(), 1.0) << "the first download's figure";
  d->update();
  EXPECT_EQ(d->progressText(), "下载中 0%") << "not the first download's figure";
  EXPECT_TRUE(d->showDownloadButton());
  EXPECT_EQ(d->downloadButtonText(), "取消下载");
  EXPECT_DOUBLE_EQ(d->cardHeight(), 417);
  EXPECT_DOUBLE_EQ(d->bottomHeight(), 113);
  ASSERT_TRUE(spinUntil([&] { return !d->installerPath().isEmpty(); }));
  EXPECT_EQ(d->progressText(), "下载中 100%");
  EXPECT_EQ(d->downloadButtonText(), "立即安装");
  EXPECT_TRUE(openedFiles().isEmpty());
  d->downloadButton();
  EXPECT_TRUE(spinUntil([&] { return openedFiles().size() == 1; }));
  EXPECT_TRUE(spinUntil([] { return openDialogs().empty(); }));
}

// "取消" before the download closes without fetching; "取消下载" stops the
// transfer and closes, and neither the installer nor the toast follows.
TEST_F(UpgradeDialogTest, CancelBeforeAndDuringTheDownload) {
  // The body stalls after its first 64 KiB until the cancel (the stall
  // outlasts any wait of the test, also on a loaded machine: with a shorter
  // one the download could end before the cancel).
  offer("check", 0, nullptr, {}, 300000);
  const size_t before = fetches();
  syncAwait(model->checkUpdate());
  ASSERT_TRUE(spinUntil([] { return UpgradeDialog::current() != nullptr; }));
  UpgradeDialog::current()->cancel();
  ASSERT_TRUE(spinUntil([] { return openDialogs().empty(); }));
  EXPECT_EQ(fetches(), before);

  syncAwait(model->checkUpdate());
  ASSERT_TRUE(spinUntil([] { return UpgradeDialog::current() != nullptr; }));
  UpgradeDialog* d = UpgradeDialog::current();
  d->update();
  ASSERT_TRUE(spinUntil([&] { return model->downloading() && d->progress() >= 65536.0 / 300000; }));
  // Stalled part way: the text is the progress in whole percent.
  EXPECT_LT(d->progress(), 1.0);
  EXPECT_EQ(d->progressText(), QStringLiteral("下载中 %1%").arg(std::lround(d->progress() * 100)));
  EXPECT_EQ(d->downloadButtonText(), "取消下载");
  d->downloadButton();
  EXPECT_FALSE(model->downloading());
  ASSERT_TRUE(spinUntil([] { return openDialogs().empty(); }));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(model->verifiedPath().isEmpty());
  EXPECT_TRUE(openedFiles().isEmpty());
  EXPECT_NE(toastText(), "下载安装包失败，请重新尝试!");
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
