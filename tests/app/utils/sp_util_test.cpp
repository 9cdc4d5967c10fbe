#include <gtest/gtest.h>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSettings>
#include <QTimer>

#include "test_support.h"
#include "utils/sp_util.h"

namespace {

using testsupport::syncAwait;

class SpUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SpUtil::resetForTesting();
    QFile::remove(SpUtil::storeFilePath());
  }
  void TearDown() override { SpUtil::resetForTesting(); }
  static void load() { syncAwait(SpUtil::getInstance()); }
  static void checkGarbledFileIsKeptAside(const QByteArray& garbage);
};

TEST_F(SpUtilTest, AbsentKeysYieldTheCallersDefaultOrTheTypeDefault) {
  load();
  EXPECT_EQ(SpUtil::getString("nothing"), "");
  EXPECT_EQ(SpUtil::getInt("nothing"), 0);
  EXPECT_FALSE(SpUtil::getBool("nothing"));
  EXPECT_EQ(SpUtil::getString("channel", "pelto"), "pelto");
  EXPECT_EQ(SpUtil::getInt("player_volume", 65), 65);
  EXPECT_TRUE(SpUtil::getBool("zo2dOn", true));
  EXPECT_DOUBLE_EQ(SpUtil::getDouble("deskLyricX", -1), -1);
}

TEST_F(SpUtilTest, WriteIsVisibleAtOnceAndSurvivesAReload) {
  load();
  // No await: the next read in the same turn sees the value.
  SpUtil::setString("dev_id", "abc");
  SpUtil::setInt("deskLyricFontSize", 30);
  SpUtil::setBool("isDark", true);
  SpUtil::setDouble("deskLyricX", 12.25);
  SpUtil::setInt("big", 9007199254740993LL);
  EXPECT_EQ(SpUtil::getString("dev_id"), "abc");
  EXPECT_EQ(SpUtil::getInt("deskLyricFontSize"), 30);
  EXPECT_TRUE(SpUtil::getBool("isDark"));
  EXPECT_DOUBLE_EQ(SpUtil::getDouble("deskLyricX", -1), 12.25);

  SpUtil::resetForTesting();
  load();
  EXPECT_EQ(SpUtil::getString("dev_id"), "abc");
  EXPECT_EQ(SpUtil::getInt("deskLyricFontSize"), 30);
  EXPECT_TRUE(SpUtil::getBool("isDark"));
  EXPECT_DOUBLE_EQ(SpUtil::getDouble("deskLyricX", -1), 12.25);
  EXPECT_EQ(SpUtil::getInt("big"), 9007199254740993LL);
}

TEST_F(SpUtilTest, WritesOfOneTurnReachTheFileInOneRewrite) {
  load();
  syncAwait(SpUtil::setString("first", "1"));
  auto fileText = [] {
    QFile f(SpUtil::storeFilePath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };
  const QByteArray before = fileText();
  const QDateTime modified = QFileInfo(SpUtil::storeFilePath()).lastModified();
  // A slider dragged over the volume, a window moved: many writes in one
  // turn of the loop. None of them rewrites the file by itself.
  std::vector<QCoro::Task<std::optional<bool>>> writes;
  for (int i = 0; i < 200; ++i) writes.push_back(SpUtil::setInt("player_volume", i));
  writes.push_back(SpUtil::setString("dev_id", "d"));
  writes.push_back(SpUtil::remove("first"));
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(QFileInfo(SpUtil::storeFilePath()).lastModified(), modified);
  EXPECT_EQ(SpUtil::getInt("player_volume"), 199) << "reads see the writes at once";

  // Each write was taken; the next turn of the loop writes them all.
  for (auto& w : writes) EXPECT_EQ(syncAwait(std::move(w)), std::optional<bool>(true));
  bool turned = false;
  QTimer::singleShot(0, [&] { turned = true; });
  while (!turned) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  QSettings raw(SpUtil::storeFilePath(), QSettings::IniFormat);
  EXPECT_EQ(raw.value("velmo.player_volume").toString(), "199");
  EXPECT_EQ(raw.value("velmo.dev_id").toString(), "d");
  EXPECT_FALSE(raw.contains("velmo.first"));
}

TEST_F(SpUtilTest, FlushWritesWhatIsPendingWithoutALoopTurn) {
  load();
  SpUtil::setString("deskLyricFontColor", "red");
  SpUtil::setBool("isDark", true);
  EXPECT_TRUE(SpUtil::flush()) << "what the exit does";
  QSettings raw(SpUtil::storeFilePath(), QSettings::IniFormat);
  EXPECT_EQ(raw.value("velmo.deskLyricFontColor").toString(), "red");
  EXPECT_EQ(raw.value("velmo.isDark").toString(), "true");
}

TEST_F(SpUtilTest, EntriesAreStoredUnderThePrefixAndOnlyPrefixedOnesAreSeen) {
  {
    QSettings raw(SpUtil::storeFilePath(), QSettings::IniFormat);
    raw.setValue("foreign", "x");
    raw.setValue("velmo.OSV", "12");
  }
  load();
  EXPECT_EQ(SpUtil::getString("foreign", "def"), "def");
  EXPECT_EQ(SpUtil::getString("OSV"), "12");
  syncAwait(SpUtil::setString("brand", "ThinkPad"));
  ASSERT_TRUE(SpUtil::flush()) << "the turn's one rewrite, done now";
  QSettings raw(SpUtil::storeFilePath(), QSettings::IniFormat);
  EXPECT_EQ(raw.value("velmo.brand").toString(), "ThinkPad");
  EXPECT_EQ(QFile::permissions(SpUtil::storeFilePath()) &
                (QFileDevice::ReadOther | QFileDevice::ReadGroup),
            0);
}

TEST_F(SpUtilTest, RemovalThenReadYieldsDefaultAndWritesReportSuccess) {
  load();
  auto ok = syncAwait(SpUtil::setBool("new_dev_id_v2", false));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
  SpUtil::remove("new_dev_id_v2");
  EXPECT_TRUE(SpUtil::getBool("new_dev_id_v2", true));
  EXPECT_FALSE(SpUtil::containsKey("new_dev_id_v2"));
}

TEST_F(SpUtilTest, WrongTypedTextYieldsTheDefault) {
  load();
  SpUtil::setString("cgi_frequency", "often");
  SpUtil::setDouble("ratio", 5.5);
  EXPECT_EQ(SpUtil::getInt("cgi_frequency", 5), 5);
  EXPECT_EQ(SpUtil::getInt("ratio", 7), 7);
  EXPECT_TRUE(SpUtil::getBool("cgi_frequency", true));
  SpUtil::setInt("n", 3);
  EXPECT_DOUBLE_EQ(SpUtil::getDouble("n", 0), 3.0);
  EXPECT_EQ(SpUtil::getString("n"), "3");
}

TEST_F(SpUtilTest, FailedLoadMeansDefaultsAndSkippedWrites) {
  // The store's folder is a plain file: it can be neither read nor made.
  const QString folder = QFileInfo(SpUtil::storeFilePath()).absolutePath();
  QDir(folder).removeRecursively();
  QDir().mkpath(QFileInfo(folder).absolutePath());
  {
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  }
  load();
  EXPECT_FALSE(SpUtil::isLoaded());
  auto result = syncAwait(SpUtil::setBool("isDark", true));
  EXPECT_FALSE(result.has_value());
  EXPECT_FALSE(SpUtil::getBool("isDark"));
  EXPECT_EQ(SpUtil::getString("dev_id", "d"), "d");
  QFile::remove(folder);
}

// A garbled file is kept aside under another name and the App goes on with
// fresh preferences that take writes and survive a restart.
TEST_F(SpUtilTest, AGarbledFileIsKeptAsideAndFreshPreferencesStart) {
  // 3000 random bytes: the first shows its damage at once, the second only
  // once the whole file was read.
  for (const quint32 seed : {0u, 2u}) {
    SCOPED_TRACE(seed);
    SpUtil::resetForTesting();
    QRandomGenerator random(seed);
    QByteArray garbage(3000, Qt::Uninitialized);
    for (char& c : garbage) c = char(random.bounded(256));
    checkGarbledFileIsKeptAside(garbage);
  }
}

void SpUtilTest::checkGarbledFileIsKeptAside(const QByteArray& garbage) {
  const QString path = SpUtil::storeFilePath();
  QDir().mkpath(QFileInfo(path).absolutePath());
  const QString folderPath = QFileInfo(path).absolutePath();
  // A new QDir each time: one QDir keeps the listing it read first.
  const auto asideFiles = [&] { return QDir(folderPath).entryList({"LirraMusic.ini.damaged-*"}); };
  const QDir folder(folderPath);
  for (const QString& old : asideFiles()) QFile::remove(folder.filePath(old));
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(garbage);
  }
  // (Not read here first: the process keeps what it read of a file, and the
  // load would see that.)
  load();
  ASSERT_TRUE(SpUtil::isLoaded());
  const QStringList aside = asideFiles();
  ASSERT_EQ(aside.size(), 1) << "kept aside";
  QFile kept(folder.filePath(aside[0]));
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), garbage) << "as it was";
  EXPECT_TRUE(SpUtil::damagedFileNote().contains(aside[0]))
      << SpUtil::damagedFileNote().toStdString();

  EXPECT_EQ(syncAwait(SpUtil::setString("dev_id", "d-1")), std::optional<bool>(true));
  ASSERT_TRUE(SpUtil::flush());
  SpUtil::resetForTesting();
  load();
  EXPECT_EQ(SpUtil::getString("dev_id"), "d-1") << "the fresh store keeps its writes";
  EXPECT_TRUE(SpUtil::damagedFileNote().isEmpty()) << "the new file reads";
  EXPECT_EQ(asideFiles().size(), 1);
  QFile::remove(folder.filePath(aside[0]));
}

TEST_F(SpUtilTest, ReadsBeforeTheLoadYieldDefaults) {
  EXPECT_FALSE(SpUtil::isLoaded());
  EXPECT_EQ(SpUtil::getString("dev_id", "none"), "none");
  EXPECT_FALSE(syncAwait(SpUtil::setString("dev_id", "x")).has_value());
}

}  // namespace
