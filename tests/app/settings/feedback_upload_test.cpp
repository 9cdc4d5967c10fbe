// The feedback log upload against the fake's upload endpoint: one ovlet
// address uploads the zipped log folder under the feedback id, a second one
// meanwhile is dropped, and the zip is gone afterwards, whatever the answer.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "pages/web/web_view_page_start.h"
#include "settings_env.h"
#include "utils/app_clock.h"
#include "utils/file_util.h"
#include "utils/sp_util.h"

using namespace settings_test;

namespace {
// Builds a feedback address whose data query is the percent-encoded JSON {"id":N}; for id 123 the
// upload is expected under fid "123".
QString address(int id) {
  return "ovlet://feedback/info?data=" +
         QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("{\"id\":%1}").arg(id)));
}
// Returns the uploads recorded in the fake's control state, or an empty array when the state has
// no "uploads" key, so size() works either way.
json uploads() {
  const json s = svc::apiControl("GET", "/__control/state");
  return s.contains("uploads") ? s["uploads"] : json::array();
}
// Zips and the upload's private folders left in the temporary folder.
QStringList zipsInTemp() {
  // Matches loose log_*.zip files and also lirra-feedback-* folders, so a zip left inside a
  // private folder still counts as left behind.
  QDir temp(QDir::tempPath());
  return temp.entryList({"log_*.zip"}, QDir::Files) +
         temp.entryList({"lirra-feedback-*"}, QDir::Dirs | QDir::NoDotAndDotDot);
}
}  // namespace

class FeedbackUploadTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    // Clears the recorded uploads and makes the fake answer 200 before each test; a test that
    // wants a refusal overrides upload_code itself.
    svc::setState({{"uploads", json::array()}, {"upload_code", 200}});
    // Removes leftovers of earlier runs so each test's emptiness check sees only its own upload;
    // both removals run for each name because an entry can be a file or a folder.
    for (const QString& z : zipsInTemp()) {
      QFile::remove(QDir::tempPath() + "/" + z);
      QDir(QDir::tempPath() + "/" + z).removeRecursively();
    }
    // The cache path serves as the log folder, and one file under old/ gives the zip a known
    // entry, "old/app.log", for the tests to look for.
    logFolder = syncAwait(FileUtil::getInstance().requestAppCachePath());
    QDir().mkpath(logFolder + "/old");
    QFile f(logFolder + "/old/app.log");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("a log line\n");
    f.close();
    // Kept to compare with the devId header the upload sends.
    devId = SpUtil::getString("dev_id");
    // Awaited so the page object is ready to take feedback addresses before any test uses it.
    syncAwait(WebViewPageStart::instance().init());
  }
  QString logFolder;
  QString devId;
};

TEST(FeedbackZip, NameFromTheLocalTime) {
  EXPECT_EQ(WebViewPageStart::zipName(QDateTime(QDate(2025, 2, 3), QTime(9, 5, 7))),
            "log_2025_2_3_9_5_7.zip");
  EXPECT_EQ(WebViewPageStart::zipName(QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59))),
            "log_2024_12_31_23_59_59.zip");
}

TEST_F(FeedbackUploadTest, OneAddressUploadsTheZippedLogsOnce) {
  auto& start = WebViewPageStart::instance();
  // The address is claimed, and the upload starts at once, so uploading() is already true before
  // any event is processed.
  EXPECT_TRUE(start.allowNavDelegateScheme(address(123)));
  EXPECT_TRUE(start.uploading());
  // A second address while the first uploads: dropped.
  EXPECT_TRUE(start.allowNavDelegateScheme(address(124)));
  // Stops here if the upload never finishes, rather than reading a partial state.
  ASSERT_TRUE(spinUntil([&] { return !start.uploading(); }));

  const json all = uploads();
  // Only one upload, because the address for 124 arrived while 123 was still uploading.
  ASSERT_EQ(all.size(), 1u) << all.dump();
  const json& up = all[0];
  EXPECT_EQ(up["query"]["fid"], "123");
  // While logged out, uid is "-1" and the token is empty.
  EXPECT_EQ(up["query"]["uid"], "-1");
  EXPECT_EQ(up["query"]["token"], std::string()) << "logged out: no token";
  EXPECT_EQ(up["fields"]["to_nestvale"], "1");
  EXPECT_EQ(up["fields"]["nestvale_appid"], "fb-test-app");
  EXPECT_EQ(up["fields"]["app"], "lirra");
  EXPECT_EQ(up["fields"]["platform"], "mac");
  const json& file = up["files"]["file"];
  EXPECT_TRUE(QString::fromStdString(file["filename"]).startsWith("log_"));
  ASSERT_TRUE(file["entries"].is_array()) << "a zip archive";
  EXPECT_NE(std::find(file["entries"].begin(), file["entries"].end(), "old/app.log"),
            file["entries"].end())
      << file["entries"].dump();
  // Header names are compared without case, so the check holds whatever case the name is recorded
  // in.
  bool devHeader = false;
  for (auto& [k, v] : up["headers"].items())
    if (QString::fromStdString(k).compare("devId", Qt::CaseInsensitive) == 0 &&
        v == devId.toStdString())
      devHeader = true;
  EXPECT_TRUE(devHeader) << up["headers"].dump();
  // Neither the zip nor its private folder remains once the upload has ended.
  EXPECT_TRUE(zipsInTemp().isEmpty());
}

TEST_F(FeedbackUploadTest, TheZipIsDeletedWhenTheServiceRefuses) {
  // Only the answer code changes; SetUp cleared the uploads, so the refused request is counted
  // exactly once.
  svc::setState({{"upload_code", 500}});
  auto& start = WebViewPageStart::instance();
  // A 500 answer makes the call return false, yet the request still reaches the fake, the zip is
  // removed and uploading() is false again.
  EXPECT_FALSE(syncAwait(start.uploadLogNestVale({{"id", 9}})));
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_TRUE(zipsInTemp().isEmpty());
  EXPECT_FALSE(start.uploading());
}

TEST_F(FeedbackUploadTest, AddressesThatAskForNothing) {
  auto& start = WebViewPageStart::instance();
  // Each row says whether allowNavDelegateScheme claims the address; claimed or not, no upload may
  // start.
  const struct {
    const char* address;
    bool recognised;
  } rows[] = {{"", false},
              {"https://127.0.0.1/activity/x", false},
              {"ovlet://feedback/other?data=%7B%7D", true},
              {"ovletx://feedback/info?data=%7B%22id%22%3A1%7D", true},
              {"ovlet://feedback/info", true},
              {"ovlet://feedback/info?data=%5B1%5D", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.address);
    EXPECT_EQ(start.allowNavDelegateScheme(r.address), r.recognised);
    EXPECT_FALSE(start.uploading());
  }
  // Lets any queued work run before checking that the fake recorded nothing.
  QCoreApplication::processEvents();
  EXPECT_TRUE(uploads().empty());
}

TEST_F(FeedbackUploadTest, TheZipIsMadeAnewInAPrivateFolder) {
  // A link planted where a zip of this second would go, in the shared
  // temporary folder, pointing at another file of the user.
  QTemporaryDir elsewhere;
  ASSERT_TRUE(elsewhere.isValid());
  const QString victim = elsewhere.filePath("precious.txt");
  {
    QFile f(victim);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("keep me");
  }
  // The name zipName gives for the current local time, which archiveZip is expected to pick too
  // when it runs within the same second.
  const QString planted =
      QDir::tempPath() + "/" + WebViewPageStart::zipName(AppClock::now().toLocalTime());
  QFile::remove(planted);
  ASSERT_TRUE(QFile::link(victim, planted));

  auto& start = WebViewPageStart::instance();
  const QString zip = syncAwait(start.archiveZip());
  ASSERT_FALSE(zip.isEmpty());
  // The zip's parent must be a folder inside the temporary folder, not the temporary folder
  // itself.
  const QFileInfo folder(QFileInfo(zip).absolutePath());
  EXPECT_NE(folder.absoluteFilePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
  EXPECT_EQ(folder.absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
  // 0x0777 keeps the user, group and other permission bits, so the expectation is full access for
  // the user and none for anyone else.
  EXPECT_EQ(folder.permissions() & 0x0777, QFile::ReadUser | QFile::WriteUser | QFile::ExeUser)
      << "only the user may enter it";
  // Same file name as the planted link but inside the private folder, so nothing is written
  // through the link.
  EXPECT_EQ(QFileInfo(zip).fileName(), QFileInfo(planted).fileName());
  // Never over a file that is there already.
  EXPECT_FALSE(writeFolderZip(logFolder, zip));
  EXPECT_TRUE(QFile::exists(zip));
  // Removing the zip also removes its private folder.
  WebViewPageStart::removeZip(zip);
  EXPECT_FALSE(QFileInfo::exists(folder.absoluteFilePath()));

  // A full upload while the link is still planted: the victim keeps its text and the uploaded file
  // carries the planted name.
  EXPECT_TRUE(syncAwait(start.uploadLogNestVale({{"id", 5}})));
  QFile f(victim);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "keep me");
  const json all = uploads();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["files"]["file"]["filename"], QFileInfo(planted).fileName().toStdString());
  // The test removes its own link, since it matches log_*.zip and would fail the final check.
  QFile::remove(planted);
  EXPECT_TRUE(zipsInTemp().isEmpty()) << zipsInTemp().join(' ').toStdString();
}
