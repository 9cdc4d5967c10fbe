/*
 * Exercises FileUtil: pure helpers for readable sizes, suffixes and safe file names, and folder
 * helpers that create, measure and delete directories under the app cache directory inside the
 * test's XDG root. The folder helpers are coroutine tasks on the FileUtil singleton, driven to
 * completion with syncAwait. Several return std::optional, read here with value_or so that a
 * missing value shows up as a distinct fallback. One test shows that GlobalConfig keeps its cache
 * base path for the whole process even after the folder is deleted.
 */
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "config/global_config.h"
#include "test_support.h"
#include "utils/file_util.h"

namespace {

using testsupport::syncAwait;

// Creates missing parent folders first. A failed open ends only this helper, through the ASSERT,
// not the calling test.
void writeBytes(const QString& path, int n) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(n, 'x'));
}

// Below 1024 a size stays in bytes, and negatives show as 0B. Larger sizes keep two decimals
// unless whole: 1100 / 1024 = 1.074 gives "1.07KB", and 3670016 / 1048576 = 3.5 gives "3.50MB".
TEST(FileUtilNames, RollupSizeTable) {
  const struct {
    qint64 bytes;
    const char* text;
  } rows[] = {
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1KB"},
      {1034, "1KB"},
      {1100, "1.07KB"},
      {1536, "1.50KB"},
      {3670016, "3.50MB"},
      {1024LL * 1024 * 1024, "1GB"},
      // 1024 GB and more stay in GB instead of wrapping to 0GB.
      {1024LL * 1024 * 1024 * 1024, "1024GB"},
      {-5, "0B"},
  };
  for (const auto& r : rows) EXPECT_EQ(FileUtil::getRollupSize(r.bytes), r.text) << r.bytes;
}

TEST(FileUtilNames, SuffixAndSafeNames) {
  // The suffix is lowercased and taken from the path before the query. Without a dot the whole
  // last segment comes back, as with "readme".
  EXPECT_EQ(FileUtil::getFileSuffix("https://cdn.test/a/b/Song.MP3?x=1.2&y=z.flac"), "mp3");
  EXPECT_EQ(FileUtil::getFileSuffix("https://cdn.test/a/README"), "readme");
  EXPECT_EQ(FileUtil::getFileSuffix("null"), "");
  EXPECT_EQ(FileUtil::getFileSuffix(QString()), "");
  EXPECT_EQ(FileUtil::getCorrectFileName("https://cdn.test/pkg/Lirra:1.2.dmg?sig=a.b"),
            "Lirra_1.2.dmg");
  // The name is taken after the last "/" of the whole text, query included.
  EXPECT_EQ(FileUtil::getCorrectFileName("https://cdn.test/a.dmg?next=/b.zip"), "b.zip");
  EXPECT_EQ(FileUtil::getCorrectFileName(""), "");
  EXPECT_EQ(FileUtil::checkoutFileName("a\\b/c:d*e?f\"g<h>i|j\nk"), "a_b_c_d_e_f_g_h_i_j_k");
  EXPECT_EQ(FileUtil::checkoutFileName("null"), "");
}

// With no argument requestAppCachePath() makes and returns the lrlog folder. A repeat call returns
// the same path, and a name argument picks another subfolder.
TEST(FileUtilFolders, CacheFoldersAreMadeUnderTheAppCacheDirectory) {
  FileUtil& fu = FileUtil::getInstance();
  const QString cache = FileUtil::appCacheDirectory();
  EXPECT_EQ(cache, testsupport::xdgRoot() + "/cache/LirraMusic");
  const QString log = syncAwait(fu.requestAppCachePath());
  EXPECT_EQ(log, cache + "/lrlog");
  EXPECT_TRUE(QFileInfo(log).isDir());
  EXPECT_EQ(syncAwait(fu.requestAppCachePath()), log);
  EXPECT_EQ(syncAwait(fu.requestAppCachePath("database")), cache + "/database");
  EXPECT_EQ(syncAwait(fu.requestCachePath()).value_or("none"), cache + "/cache");
  EXPECT_EQ(syncAwait(fu.getTempPath()).value_or("none"), cache + "/");
  EXPECT_EQ(syncAwait(fu.getFolderPath()), cache + "/stat");
}

TEST(FileUtilFolders, LyricFolderUncheckedAndRecreatedAfterTheCacheBaseWasDeleted) {
  GlobalConfig::resetForTesting();
  FileUtil& fu = FileUtil::getInstance();
  const QString base = syncAwait(GlobalConfig::lrCacheBasePath());
  QDir(base).removeRecursively();
  // With false the lyric path is only computed, not created, so it stays missing after the base
  // was deleted.
  const QString lyric = syncAwait(fu.requestCacheSubDir(false));
  EXPECT_EQ(lyric, base + "/lyric");
  EXPECT_FALSE(QFileInfo::exists(lyric));
  // The cache base path stays the same for the process even though it is gone.
  EXPECT_EQ(syncAwait(GlobalConfig::lrCacheBasePath()), base);
  // The default call creates the folder again.
  EXPECT_EQ(syncAwait(fu.requestCacheSubDir()), lyric);
  EXPECT_TRUE(QFileInfo(lyric).isDir());
}

TEST(FileUtilFolders, StatisticsFileWriteReadDelete) {
  FileUtil& fu = FileUtil::getInstance();
  const auto path = syncAwait(fu.getPathFile());
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->endsWith("/stat/statInfo.json"));
  EXPECT_TRUE(syncAwait(fu.writeDataToFile("{\"a\":\"中文\"}")).has_value());
  EXPECT_EQ(syncAwait(fu.readDataFromFile()).value_or(""), "{\"a\":\"中文\"}");
  // A second write replaces the file's contents instead of appending to them.
  EXPECT_TRUE(syncAwait(fu.writeDataToFile("x")).has_value());
  EXPECT_EQ(syncAwait(fu.readDataFromFile()).value_or(""), "x");
  EXPECT_EQ(syncAwait(fu.deleteDataFile()).value_or(false), true);
  // Deleting a file that does not exist still reports success.
  EXPECT_TRUE(syncAwait(fu.deleteFile(testsupport::xdgRoot() + "/no/such/file")));
}

TEST(FileUtilFolders, SizesOfFoldersAndRecreationOnMeasure) {
  FileUtil& fu = FileUtil::getInstance();
  const QString root = testsupport::xdgRoot() + "/sizes";
  QDir(root).removeRecursively();
  QDir().mkpath(root + "/empty");
  EXPECT_EQ(syncAwait(fu.getTotalSizeOfFilesInDir(root + "/empty")), 0.0);
  writeBytes(root + "/full/ten.bin", 10);
  writeBytes(root + "/full/sub/five.bin", 5);
  // Sizes are summed through subfolders: 10 + 5 = 15 bytes.
  EXPECT_EQ(syncAwait(fu.getTotalSizeOfFilesInDir(root + "/full")), 15.0);
  EXPECT_EQ(syncAwait(fu.calDirSize(root + "/full")), 15.0);
  EXPECT_EQ(FileUtil::fileLength(root + "/full/ten.bin"), 10);
  EXPECT_EQ(FileUtil::fileLength(root + "/missing"), 0);

  syncAwait(fu.delDir(root + "/full"));
  EXPECT_FALSE(QFileInfo::exists(root + "/full"));
  // Measuring a missing folder returns 0 and recreates it empty, as the next check confirms.
  EXPECT_EQ(syncAwait(fu.calDirSize(root + "/full")), 0.0);
  EXPECT_TRUE(QFileInfo(root + "/full").isDir());
  // The parent must exist.
  EXPECT_THROW(syncAwait(fu.calDirSize(root + "/a/b/c")), std::runtime_error);
}

TEST(FileUtilFolders, MissingKeyAssetThrows) {
  // The key asset is absent in the test environment, so reading it throws.
  EXPECT_THROW(FileUtil::getInstance().readDataFromAssets(), std::runtime_error);
}

}  // namespace
