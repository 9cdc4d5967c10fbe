// Lyric fetching and the lyric cache, against the lyric service of the music
// service fake on loopback, with the App clock moved by hand.

#include <algorithm>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "data/lyric_data.h"
#include "data/song.h"
#include "http/http_utils.h"
#include "models/lyric/lyric_cache.h"
#include "models/lyric/song_lyric_ext.h"
#include "playback_env.h"
#include "testing_dirs.h"
#include "utils/app_clock.h"
#include "utils/file_util.h"
#include "utils/generate_utils.h"
#include "utils/string_extension.h"

using namespace playback_test;

namespace {

constexpr qint64 kDayMs = 24LL * 60 * 60 * 1000;

SongPtr song(qint64 id, const QString& name = QStringLiteral("夏夜的风"),
             const QString& artist = QStringLiteral("林小禾")) {
  auto s = std::make_shared<Song>();
  s->id = id;
  s->name = name;
  s->artist = artist;
  return s;
}

QString cacheDir() {
  return syncAwait(FileUtil::getInstance().requestCacheSubDir(true));
}

QString cacheFile(qint64 id, bool lrcx) {
  return LyricCache::filePath(cacheDir(), id, lrcx);
}

QString readText(const QString& path) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
  return QString::fromUtf8(f.readAll());
}

void writeText(const QString& path, const QByteArray& bytes, qint64 modifiedMs) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
  ASSERT_TRUE(f.flush());  // else closing writes and stamps the file again
  ASSERT_TRUE(
      f.setFileTime(QDateTime::fromMSecsSinceEpoch(modifiedMs), QFileDevice::FileModificationTime));
}

std::vector<std::string> shownLines(const Song& s) {
  std::vector<std::string> out;
  if (!s.lyricData) return out;
  for (const LyricLine& l : s.lyricData->lyricData())
    out.push_back(lyric_data::toUtf8(*l.mainText));
  return out;
}

// A lyric of about `bytes` bytes in lines of one second each.
std::string bigLyric(qint64 bytes) {
  std::string text;
  for (int i = 0; qint64(text.size()) < bytes; ++i)
    text += "[" + std::to_string(10 + i / 6000 % 90) + ":" + std::to_string(10 + i / 100 % 50) +
            ".00]" + std::string(40, 'x') + "\n";
  return text;
}

size_t lyricRequests() {
  return requests("mobi.s").size();
}

void waitForWrites() {
  ASSERT_TRUE(spinUntil([] {
    return LyricCache::writesInFlight() == 0 && SongLyricExt::backgroundRefreshesInFlight() == 0;
  }));
}

class LyricFetch : public PlaybackTest {
 protected:
  void SetUp() override {
    PlaybackTest::SetUp();
    QDir(cacheDir()).removeRecursively();
  }
  // Writes and refreshes are not awaited by fetchLyric: none may land in the
  // next test's cache folder.
  void TearDown() override {
    waitForWrites();
    PlaybackTest::TearDown();
  }
};

}  // namespace

TEST_F(LyricFetch, FirstPlayFetchesAndCaches) {
  SongPtr s = song(1001);
  syncAwait(SongLyricExt::fetchLyric(s));
  waitForWrites();
  EXPECT_EQ(s->lyricCode, 200);
  ASSERT_TRUE(s->lyricData);
  EXPECT_FALSE(s->lyricData->isLrcx);
  const std::vector<std::string> lines = shownLines(*s);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[3], "风吹过老街的路口");
  EXPECT_EQ(lyricRequests(), 1u);

  // The file holds the decoded text as the service sent it.
  QFile fixture(QString::fromStdString(lirra::testing::sourceDir() +
                                       "/testing/fakes/fixtures/lyrics/plain.lrc"));
  ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
  EXPECT_EQ(readText(cacheFile(1001, false)), QString::fromUtf8(fixture.readAll()));
  EXPECT_FALSE(QFileInfo::exists(cacheFile(1001, true)));

  // Another song object of the same id is served from the cache.
  SongPtr again = song(1001);
  syncAwait(SongLyricExt::fetchLyric(again));
  EXPECT_EQ(again->lyricCode, 200);
  EXPECT_EQ(shownLines(*again), lines);
  EXPECT_EQ(lyricRequests(), 1u);
}

TEST_F(LyricFetch, RequestIsAnEncodedForm) {
  // Characters that a hand-joined query would break: & = + % space.
  SongPtr s = song(1001, QStringLiteral("A&B = C+D 100%"), QStringLiteral("林 & 陈"));
  syncAwait(SongLyricExt::fetchLyric(s));
  const auto sent = requests("mobi.s");
  ASSERT_EQ(sent.size(), 1u);
  // The service decodes q (base64) into the form and answers only a form
  // with exactly the expected keys in order, so a lyric means it was read.
  EXPECT_EQ(sent[0]["query"]["f"], "lirra");
  const QString form = base64Decode(QString::fromStdString(sent[0]["query"]["q"]));
  EXPECT_EQ(form,
            QStringLiteral("type=lyric&req=2&lrcx=1&rid=1001&songname=A%26B%20%3D%20C%2BD%20100%25"
                           "&artist=%E6%9E%97%20%26%20%E9%99%88&corp=morvu&fromchannel=lirra"));
  EXPECT_EQ(shownLines(*s).size(), 9u);
  // The base64 text travels percent-encoded, so "+" and "/" stay themselves.
  EXPECT_EQ(QString::fromLatin1(SongLyricExt::lyricQuery(*s)).count(QLatin1Char('+')), 0);
}

// A name of 100,000 characters is cut as the one-line texts are: the
// request goes out and the lyric comes.
TEST_F(LyricFetch, AHugeNameIsCutInTheRequest) {
  const QString name(100000, QChar(u'长'));
  const QString artist(100000, QLatin1Char('a'));
  SongPtr s = song(1001, name, artist);
  syncAwait(SongLyricExt::fetchLyric(s));
  const auto sent = requests("mobi.s");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(s->lyricCode, 200);
  EXPECT_EQ(shownLines(*s).size(), 9u);
  const QString form = base64Decode(QString::fromStdString(sent[0]["query"]["q"]));
  const QByteArray cutName = HttpQuery::encodeComponent(StringExt::shownText(name));
  const QByteArray cutArtist = HttpQuery::encodeComponent(StringExt::shownText(artist));
  EXPECT_TRUE(form.contains("songname=" + QString::fromLatin1(cutName) + "&"))
      << form.left(300).toStdString();
  EXPECT_TRUE(form.contains("artist=" + QString::fromLatin1(cutArtist) + "&"));
  EXPECT_LT(form.size(), 10000);
}

TEST_F(LyricFetch, CacheLifetimeOfSevenDays) {
  syncAwait(SongLyricExt::fetchLyric(song(1002)));
  waitForWrites();
  ASSERT_EQ(lyricRequests(), 1u);
  const QString path = cacheFile(1002, false);
  const QString original = readText(path);

  // 6 days old: shown from the cache, nobody asked.
  writeText(path, original.toUtf8(), AppClock::nowMs() - 6 * kDayMs - 23 * 3600000LL);
  setState({{"lyrics", {{"1002", {{"text", "[00:01.00]new one\n[00:02.00]new two\n"}}}}}});
  SongPtr six = song(1002);
  syncAwait(SongLyricExt::fetchLyric(six));
  waitForWrites();
  EXPECT_EQ(lyricRequests(), 1u);
  EXPECT_TRUE(shownLines(*six)[0].starts_with("Paper boats"));

  // 7 days old: shown from the cache at once, and one background request
  // replaces the file for the next time.
  writeText(path, original.toUtf8(), AppClock::nowMs() - 7 * kDayMs);
  SongPtr seven = song(1002);
  syncAwait(SongLyricExt::fetchLyric(seven));
  EXPECT_TRUE(shownLines(*seven)[0].starts_with("Paper boats"));
  waitForWrites();
  EXPECT_EQ(lyricRequests(), 2u);
  EXPECT_EQ(readText(path), QStringLiteral("[00:01.00]new one\n[00:02.00]new two\n"));
  EXPECT_TRUE(shownLines(*seven)[0].starts_with("Paper boats"));  // what is shown stays

  SongPtr next = song(1002);
  syncAwait(SongLyricExt::fetchLyric(next));
  EXPECT_EQ(shownLines(*next), (std::vector<std::string>{"new one", "new two"}));
}

TEST_F(LyricFetch, CacheFilesPerKind) {
  // A word-timed lyric goes to ".lrcx" and is read back as word-timed.
  syncAwait(SongLyricExt::fetchLyric(song(1006)));
  waitForWrites();
  EXPECT_TRUE(QFileInfo::exists(cacheFile(1006, true)));
  SongPtr cached = song(1006);
  syncAwait(SongLyricExt::fetchLyric(cached));
  EXPECT_TRUE(cached->lyricData->isLrcx);
  EXPECT_EQ(cached->lyricData->lyricData()[0].spanList->size(), 4u);

  // Both kinds present: the ".lrcx" file wins.
  const qint64 now = AppClock::nowMs();
  writeText(cacheFile(3001, true), "[00:01.00]<0,0>from lrcx\n", now);
  writeText(cacheFile(3001, false), "[00:01.00]from lrc\n", now);
  SongPtr both = song(3001);
  syncAwait(SongLyricExt::fetchLyric(both));
  EXPECT_EQ(shownLines(*both), std::vector<std::string>{"from lrcx"});
  EXPECT_TRUE(both->lyricData->isLrcx);

  // An empty file counts as missing: the service is asked.
  writeText(cacheFile(1001, true), "", now);
  SongPtr empty = song(1001);
  syncAwait(SongLyricExt::fetchLyric(empty));
  EXPECT_EQ(shownLines(*empty).size(), 9u);
  // A file that is not UTF-8 counts as missing too.
  writeText(cacheFile(1002, false), "[00:01.00]\xff\xfe", now);
  syncAwait(SongLyricExt::fetchLyric(song(1002)));
  EXPECT_EQ(lyricRequests(), 3u);
}

TEST_F(LyricFetch, WriteReplacesTheFileWhole) {
  const QString path = cacheFile(4001, false);
  writeText(path, "[00:01.00]old\n", AppClock::nowMs());
  struct stat before {};
  ASSERT_EQ(stat(QFile::encodeName(path).constData(), &before), 0);
  syncAwait(LyricCache::write(4001, QStringLiteral("[00:01.00]新的\n"), false));
  struct stat after {};
  ASSERT_EQ(stat(QFile::encodeName(path).constData(), &after), 0);
  EXPECT_EQ(readText(path), QStringLiteral("[00:01.00]新的\n"));
  // A new file took the old one's place: a reader never sees it half
  // written, and nothing is left beside it.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(QDir(cacheDir()).entryList(QDir::Files), QStringList{QStringLiteral("4001.lrc")});

  // The cache folder cannot be made (a file stands in its place): nothing
  // is written, nothing thrown, and reads find nothing.
  const QString dir = cacheDir();
  QDir(dir).removeRecursively();
  QFile standIn(dir);
  ASSERT_TRUE(standIn.open(QIODevice::WriteOnly));
  standIn.close();
  syncAwait(LyricCache::write(4002, QStringLiteral("[00:01.00]x\n"), false));
  EXPECT_FALSE(syncAwait(LyricCache::load(4002)).has_value());
  ASSERT_TRUE(QFile::remove(dir));
}

TEST_F(LyricFetch, ServiceAnswerTable) {
  struct Case {
    const char* name;
    json lyric;  // the fake's answer for the song
    int lyricCode;
    size_t shown;
    bool cached;
    std::vector<std::string> reported;  // "MSG" of the LIR_ERROR_LOG records, sorted
  } cases[] = {
      {"msg other than success",
       {{"msg", "fail"}, {"data", {{"content", "eA=="}}}},
       200,
       0,
       false,
       {}},
      {"empty content", {{"content", ""}}, 200, 0, false, {"content parse error", "content==null"}},
      {"one line: shown and reported",
       {{"text", "[00:01.00]only line\n"}},
       200,
       1,
       true,
       {"content parse error"}},
      {"two lines: not reported", {{"text", "[00:01.00]one\n[00:02.00]two\n"}}, 200, 2, true, {}},
      {"content not base64", {{"content", "***"}}, -1, 0, false, {}},
      {"no lyric for the song", json(nullptr), 200, 0, false, {}},
      {"a lyric above 512 KiB: refused before parsing, never cached",
       {{"text", bigLyric(LyricCache::kMaxBytes + 1024)}},
       -1,
       0,
       false,
       {}},
  };
  qint64 id = 5000;
  for (const Case& c : cases) {
    ++id;
    resetFake();
    setState(
        {{"lyrics", c.lyric.is_null() ? json::object() : json{{std::to_string(id), c.lyric}}}});
    SongPtr s = song(id);
    syncAwait(SongLyricExt::fetchLyric(s));
    waitForWrites();
    EXPECT_EQ(s->lyricCode, c.lyricCode) << c.name;
    EXPECT_EQ(shownLines(*s).size(), c.shown) << c.name;
    EXPECT_EQ(QFileInfo::exists(cacheFile(id, false)), c.cached) << c.name;
    // Statistics are sent without waiting: the fake sees them a little later.
    auto reported = [&] {
      std::vector<std::string> msgs;
      for (const json& r : logRecords()) {
        const std::string text = r;
        if (text.find("ACT:LIR_ERROR_LOG") == std::string::npos) continue;
        EXPECT_NE(text.find("|INFO:id=" + std::to_string(id) + ",isMv=false|"), std::string::npos)
            << text;
        const auto at = text.find("|MSG:");
        msgs.push_back(text.substr(at + 5, text.find('|', at + 5) - at - 5));
      }
      // Each record is posted on its own: they may arrive in any order.
      std::sort(msgs.begin(), msgs.end());
      return msgs;
    };
    if (!c.reported.empty()) {
      EXPECT_TRUE(spinUntil([&] { return reported().size() >= c.reported.size(); })) << c.name;
    }
    EXPECT_EQ(reported(), c.reported) << c.name;
  }

  // The service cannot be reached: -1, and the song keeps what it had.
  addFault("mobi.s", {{"status", 502}});
  SongPtr s = song(1001);
  s->lyricData = std::make_shared<LyricData>();
  s->lyricData->loadFromString(u"[00:01.00]kept\n", false);
  syncAwait(SongLyricExt::fetchLyric(s));
  EXPECT_EQ(s->lyricCode, -1);
  EXPECT_EQ(shownLines(*s), std::vector<std::string>{"kept"});

  const size_t asked = lyricRequests();
  syncAwait(SongLyricExt::fetchLyric(song(0)));
  EXPECT_EQ(lyricRequests(), asked);
}

// An answer above the lyric bound is refused while it comes, by its length
// or by its bytes, not after it was read whole: a body that stalls after its
// first part fails at once rather than when the stall ends.
TEST_F(LyricFetch, AnOversizedAnswerIsRefusedWhileItIsRead) {
  static_assert(SongLyricExt::kMaxLyricAnswerBytes > LyricCache::kMaxBytes / 3 * 4);
  struct Case {
    const char* name;
    json fault;
  } cases[] = {
      {"announced length", {{"stall_after", 65536}, {"stall_ms", 60000}}},
      {"chunked, no length",
       {{"chunked", true}, {"chunk_size", 65536}, {"stall_after", 1000000}, {"stall_ms", 60000}}},
  };
  qint64 id = 7100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetFake();
    ++id;
    setState({{"lyrics", {{std::to_string(id), {{"text", bigLyric(4 * 1024 * 1024)}}}}}});
    json fault = c.fault;
    fault["times"] = 1;
    addFault("mobi.s", fault);
    SongPtr s = song(id);
    bool done = false;
    SongLyricExt::fetchLyric(s).then([&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return done; })) << "waited for the whole answer";
    EXPECT_EQ(s->lyricCode, -1);
    EXPECT_TRUE(shownLines(*s).empty());
    waitForWrites();
    EXPECT_FALSE(QFileInfo::exists(cacheFile(id, false)));
  }
}

TEST_F(LyricFetch, ACacheFileAboveTheBoundIsNotRead) {
  // A file the cache would not write (left by an older version, or planted).
  const QString path = cacheFile(1001, false);
  QDir().mkpath(QFileInfo(path).path());
  writeText(path, QByteArray::fromStdString(bigLyric(LyricCache::kMaxBytes + 1024)),
            AppClock::nowMs());
  SongPtr s = song(1001);
  syncAwait(SongLyricExt::fetchLyric(s));
  waitForWrites();
  EXPECT_EQ(lyricRequests(), 1u) << "the service is asked instead";
  EXPECT_EQ(shownLines(*s).size(), 9u) << "its lyric is shown";
}
