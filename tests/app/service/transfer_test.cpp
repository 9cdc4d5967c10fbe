// The installer download, its opening, and the feedback upload.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "http/api_service.h"
#include "http/http_utils.h"
#include "models/upgrade_model.h"
#include "service_env.h"

using namespace svc;
using Json = nlohmann::ordered_json;

namespace {

void serveFile(const std::string& name, int size) {
  // The file of the given size is registered on the API fake, which then serves it under
  // "/files/<name>".
  apiControl("POST", "/__control/file", {{"name", name}, {"size", size}});
}

QString fileUrl(const std::string& name) {
  // The name is used as given, so callers pass an already escaped name, such as "%20" for a space.
  return QString::fromStdString(env().api->url("/files/" + name));
}

// A stand-in for xdg-open that writes its arguments, one per line.
QString makeRecorder(const QTemporaryDir& dir) {
  const QString path = dir.filePath("recorder.sh");
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  // Each argument goes on its own line into opened.txt, which is overwritten on each run. Its
  // contents therefore show both whether the opener ran and how many arguments it got.
  f.write(QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '%1'\n")
              .arg(dir.filePath("opened.txt"))
              .toUtf8());
  f.close();
  // Owner-only permissions include execute, which the model needs to run the script as its open
  // program.
  f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

// Fills the model's update information through the version check.
void announce(UpgradeModel& model, const json& info) {
  // The fake's version-check answer carries info. The toast and dialog become no-ops so the check
  // runs without any UI. syncAwait returns once updateInfo has been filled.
  setState({{"version", {{"check", info}}}});
  model.setToast([](const QString&) {});
  model.setDialog([](const UpdateInfo&, bool) {});
  syncAwait(model.checkUpdate());
}

// Each download should end in exactly one callback; both counters let a test see a double or a
// missing call.
struct Outcome {
  int success = 0;
  int failure = 0;
};

}  // namespace

class TransferTest : public ServiceTest {
 protected:
  // Each test gets its own temporary folder, removed when the fixture is destroyed.
  QTemporaryDir dir;
};

TEST_F(TransferTest, AnInstallerOfTheExactSizeIsHandedToTheOpener) {
  serveFile("LirraMusic 2.0.dmg", 300000);
  UpgradeModel model;
  model.setOpenProgram(makeRecorder(dir));
  // The URL carries the escaped space, while the local path below keeps the raw space; the
  // recorder later sees the raw path.
  announce(model, {{"update", 1},
                   {"fileUrl", fileUrl("LirraMusic%202.0.dmg").toStdString()},
                   {"fileSize", 300000}});
  EXPECT_EQ(model.updateInfo().fileSize, 300000);
  const QString path = dir.filePath("LirraMusic 2.0.dmg");
  Outcome o;
  bool opened = false;
  model.download(
      path,
      [&] {
        ++o.success;
        // Opening happens only from the success callback. The flag is set when runExe's task
        // completes, and spinUntil waits for that flag.
        model.runExe(path).then([&] { opened = true; });
      },
      [&] { ++o.failure; });
  // The download runs asynchronously: right after the call it is still in progress and no callback
  // has fired.
  EXPECT_TRUE(model.downloading());
  ASSERT_TRUE(spinUntil([&] { return opened; }));
  EXPECT_EQ(o.success, 1);
  EXPECT_EQ(o.failure, 0);
  EXPECT_FALSE(model.downloading());
  EXPECT_DOUBLE_EQ(model.progress(), 1.0);
  EXPECT_EQ(QFileInfo(path).size(), 300000);
  QFile rec(dir.filePath("opened.txt"));
  ASSERT_TRUE(rec.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(rec.readAll()), path + "\n") << "one argument, the path, no shell";
  // The first file request asks for a range from byte 0, so the download starts at the beginning.
  EXPECT_EQ(env().api->requests("/files/LirraMusic%202.0.dmg")[0]["range"], "bytes=0-");
}

TEST_F(TransferTest, AnInstallerOfAnotherSizeFails) {
  serveFile("short.dmg", 299999);
  // The served file is 299,999 bytes. Announcing one byte more or one byte less both fail, so only
  // an exact size match is accepted.
  for (qint64 announced : {300000LL, 299998LL}) {
    UpgradeModel model;
    announce(model, {{"fileUrl", fileUrl("short.dmg").toStdString()}, {"fileSize", announced}});
    Outcome o;
    model.download(
        dir.filePath("short.dmg"), [&] { ++o.success; }, [&] { ++o.failure; });
    ASSERT_TRUE(spinUntil([&] { return o.failure + o.success > 0 && !model.downloading(); }));
    EXPECT_EQ(o.success, 0) << announced;
    EXPECT_EQ(o.failure, 1) << announced;
  }
}

// What the version answer announces against what the host serves: only a
// complete file, from an installer host, with the announced digest, is
// handed on and may be opened.
TEST_F(TransferTest, InstallersAreVerifiedBeforeTheyCanBeOpened) {
  // The content is 40,000 filler bytes plus a 9-byte tail: 40,009 bytes in all, and that is also n
  // below.
  const QByteArray content = QByteArray(40000, 'i') + "installer";
  const std::string good =
      QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex().toStdString();
  const std::string other =
      QCryptographicHash::hash("other", QCryptographicHash::Sha256).toHex().toStdString();
  apiControl("POST", "/__control/file",
             {{"name", "pkg.dmg"}, {"base64", content.toBase64().toStdString()}});
  apiControl("POST", "/__control/file", {{"name", "empty.dmg"}, {"base64", ""}});
  const std::string pkg = fileUrl("pkg.dmg").toStdString();
  const std::string elsewhere = "https://" + std::string(kApiHost) + ":" +
                                std::to_string(env().api->port()) + "/files/pkg.dmg";
  struct Case {
    const char* name;
    std::string url;
    qint64 size;
    std::string sha256;
    bool fetched;
    bool accepted;
  };
  const qint64 n = content.size();
  // fetched=false means the rejection came before any request was sent: a malformed digest, size 0
  // or a host not listed. accepted=false with fetched=true means the bytes were checked after
  // arrival. The capitals case shows the digest comparison ignores case.
  const std::vector<Case> cases = {
      {"exact size, no digest given", pkg, n, "", true, true},
      {"exact size and digest", pkg, n, good, true, true},
      {"digest in capitals", pkg, n, QString::fromStdString(good).toUpper().toStdString(), true,
       true},
      {"another digest", pkg, n, other, true, false},
      {"a digest that is no digest", pkg, n, "abc", false, false},
      {"no size announced", pkg, 0, good, false, false},
      {"a longer size announced", pkg, n + 1, "", true, false},
      {"an empty file", fileUrl("empty.dmg").toStdString(), 10, "", true, false},
      {"a host that serves no installer", elsewhere, n, good, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting requests for both files lets one before/after difference tell whether this case
    // fetched anything.
    auto fileRequests = [] {
      return env().api->requests("/files/pkg.dmg").size() +
             env().api->requests("/files/empty.dmg").size();
    };
    const size_t before = fileRequests();
    UpgradeModel model;
    model.setOpenProgram(makeRecorder(dir));
    json info = {{"update", 1}, {"fileUrl", c.url}, {"fileSize", c.size}};
    if (!c.sha256.empty()) info["sha256"] = c.sha256;
    announce(model, info);
    const QString path = dir.filePath("pkg.dmg");
    Outcome o;
    model.download(
        path, [&] { ++o.success; }, [&] { ++o.failure; });
    ASSERT_TRUE(spinUntil([&] { return o.failure + o.success > 0 && !model.downloading(); }));
    EXPECT_EQ(o.success, c.accepted ? 1 : 0);
    EXPECT_EQ(o.failure, c.accepted ? 0 : 1);
    EXPECT_EQ(fileRequests() > before, c.fetched);
    // A fresh model per case has no verified path unless this download was accepted.
    EXPECT_EQ(model.verifiedPath(), c.accepted ? path : QString());

    // Only the verified installer is opened.
    QFile::remove(dir.filePath("opened.txt"));
    syncAwait(model.runExe(path));
    EXPECT_EQ(QFileInfo::exists(dir.filePath("opened.txt")), c.accepted);
  }
}

TEST_F(TransferTest, OnlyTheVerifiedFileIsOpened) {
  UpgradeModel model;
  model.setOpenProgram(makeRecorder(dir));
  QFile f(dir.filePath("planted.dmg"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("x");
  f.close();
  // A file on disk that never went through a verified download is not opened, and neither is an
  // empty path.
  syncAwait(model.runExe(dir.filePath("planted.dmg")));
  syncAwait(model.runExe(QString()));
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("opened.txt")));
}

TEST_F(TransferTest, OnlyHttpsInstallersAreFetched) {
  UpgradeModel model;
  // The log fake serves plain HTTP. The download fails at once, before any event loop turn, and
  // the fake never receives a request.
  announce(model, {{"fileUrl", env().log->url("/files/a.dmg")}, {"fileSize", 10}});
  Outcome o;
  model.download(
      dir.filePath("a.dmg"), [&] { ++o.success; }, [&] { ++o.failure; });
  EXPECT_EQ(o.failure, 1);
  EXPECT_FALSE(model.downloading());
  EXPECT_TRUE(env().log->requests("/files/a.dmg").empty());
}

TEST_F(TransferTest, ACancelledDownloadKeepsItsBytesAndCallsNothing) {
  serveFile("big.dmg", 1000000);
  env().api->setFault(
      {{"path", "/files/big.dmg"}, {"stall_ms", 20000}, {"stall_after", 65536}, {"times", 1}});
  UpgradeModel model;
  announce(model, {{"fileUrl", fileUrl("big.dmg").toStdString()}, {"fileSize", 1000000}});
  const QString path = dir.filePath("big.dmg");
  Outcome o;
  model.download(
      path, [&] { ++o.success; }, [&] { ++o.failure; });
  // Progress reaches 65,536 / 1,000,000 = 0.065536 once the first part has arrived and the
  // transfer has stalled.
  ASSERT_TRUE(spinUntil([&] { return model.progress() >= 65536.0 / 1000000.0; }));
  model.cancelDownload();
  EXPECT_FALSE(model.downloading());
  // The download has ended when its file is closed; give queued events a turn.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(o.success, 0);
  EXPECT_EQ(o.failure, 0);
  // A cancel keeps the partial file on disk at exactly the bytes received before the stall.
  EXPECT_EQ(QFileInfo(path).size(), 65536);

  // A second download is accepted again once the first was cancelled.
  serveFile("small.dmg", 10);
  announce(model, {{"fileUrl", fileUrl("small.dmg").toStdString()}, {"fileSize", 10}});
  // Only the "downloading" state blocked a new download; after the cancel the same model accepts
  // another one.
  model.download(
      dir.filePath("small.dmg"), [&] { ++o.success; }, [&] { ++o.failure; });
  ASSERT_TRUE(spinUntil([&] { return o.success == 1; }));
}

TEST_F(TransferTest, DownloadReportsTotalsAndErrors) {
  serveFile("hundred.bin", 100);
  std::vector<std::pair<qint64, qint64>> progress;
  int done = 0, errors = 0;
  const QString path = dir.filePath("hundred.bin");
  QFile old(path);
  old.open(QIODevice::WriteOnly);
  old.write(QByteArray(500, 'o'));
  old.close();
  // The 500-byte file already at the path must be truncated; the last progress report gives the
  // received and total counts as 100 of 100.
  syncAwait(HttpUtils::downloadX(
      fileUrl("hundred.bin"), path, nullptr, [&] { ++done; },
      [&](const TransferError&) { ++errors; },
      [&](qint64 r, qint64 t) { progress.emplace_back(r, t); }));
  EXPECT_EQ(done, 1);
  EXPECT_EQ(errors, 0);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (std::pair<qint64, qint64>(100, 100)));
  EXPECT_EQ(QFileInfo(path).size(), 100) << "an old file is replaced, not appended to";

  std::optional<TransferError> error;
  syncAwait(HttpUtils::downloadX(
      fileUrl("missing.bin"), dir.filePath("missing.bin"), nullptr, [&] { ++done; },
      [&](const TransferError& e) {
        error = e;
        ++errors;
      },
      {}));
  EXPECT_EQ(done, 1);
  EXPECT_EQ(errors, 1);
  // A 404 is reported as BadResponse, carrying the response and its status. The success count
  // stays at 1.
  ASSERT_TRUE(error && error->response);
  EXPECT_EQ(error->response->statusCode, 404);
  EXPECT_EQ(error->kind, TransferErrorKind::BadResponse);
  // The target file is still created, but left empty.
  EXPECT_EQ(QFileInfo(dir.filePath("missing.bin")).size(), 0);
}

TEST_F(TransferTest, FeedbackUploadNeedsTheNumber200) {
  const QString log = dir.filePath("logs.zip");
  QFile f(log);
  f.open(QIODevice::WriteOnly);
  f.write("zipped logs");
  f.close();
  EXPECT_TRUE(syncAwait(ApiService::uploadNewUserLog(Json{{"id", "fb 1"}}, log)));
  const json uploads = apiControl("GET", "/__control/state")["uploads"];
  ASSERT_EQ(uploads.size(), 1u);
  // The answer's "id" becomes the "fid" query of the upload, escaped in transit and decoded by the
  // fake.
  EXPECT_EQ(uploads[0]["query"]["fid"], "fb 1");
  EXPECT_EQ(uploads[0]["fields"], (json{{"to_nestvale", "1"},
                                        {"nestvale_appid", "fb-test-app"},
                                        {"app", "lirra"},
                                        {"platform", "mac"}}));
  EXPECT_EQ(uploads[0]["files"]["file"]["filename"], "logs.zip");
  // 11 is the length of the text written above.
  EXPECT_EQ(uploads[0]["files"]["file"]["size"], 11);

  // The string "200" is not accepted; success needs the number 200. The next line restores the
  // numeric code.
  setState({{"upload_code", "200"}});
  EXPECT_FALSE(syncAwait(ApiService::uploadNewUserLog(Json{{"id", 2}}, log)));
  setState({{"upload_code", 200}});
}
