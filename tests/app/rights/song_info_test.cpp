// The album-art palette of a network picture and the song information fetch
// (lyric plus album colour), against the music service fake's file server
// and lyric service on loopback, with the App clock moved by hand.

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

#include "data/lyric_data.h"
#include "models/lyric/lyric_cache.h"
#include "models/lyric/song_lyric_ext.h"
#include "models/playback/song_info_ext.h"
#include "playback_env.h"
#include "utils/app_clock.h"
#include "utils/debug_print.h"
#include "utils/lr_platte_util.h"

using namespace playback_test;

namespace {

// The tables below write this same value out as the default palette, expected for an empty URL and
// for the single-grey picture.
constexpr quint32 kBlue = 0xFF268CDA;
constexpr quint32 kWhite = 0xFFFFFFFF;
constexpr quint32 kRed = 0xFFE02020;

// A PNG of 4 x 4 pixels: `first` fills the first n pixels in row order,
// `rest` the others.
QByteArray png(quint32 first, int n, quint32 rest) {
  // ARGB32 keeps each 0xAARRGGBB value as given. Pixel i goes to column i % 4, row i / 4, so
  // png(kBlue, 12, kWhite) paints rows 0 to 2 blue and row 3 white.
  QImage img(4, 4, QImage::Format_ARGB32);
  for (int i = 0; i < 16; ++i) img.setPixel(i % 4, i / 4, i < n ? first : rest);
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return bytes;
}

// Eight upper-case hex digits make a failed EXPECT_EQ show the ARGB colour; "0x", the digits and
// the terminator need 11 of the 16 bytes.
std::string hex(quint32 c) {
  char b[16];
  snprintf(b, sizeof b, "0x%08X", c);
  return b;
}

// Runs a task in the background; the test moves the clock meanwhile.
template <class T>
struct Running {
  // Set only when the task returns; `error` only when it throws; `done` in both cases, so done
  // without error means `value` holds the result.
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  QCoro::Task<> task;

  explicit Running(QCoro::Task<T> t) : task(run(std::move(t))) {}
  QCoro::Task<> run(QCoro::Task<T> t) {
    try {
      value.emplace(co_await std::move(t));
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  }
  std::string errorText() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }
};

// Counts requests logged for the name whether or not the file existed, so it serves as the number
// of load attempts.
size_t fileHits(const std::string& name) {
  return fileRequests(name).size();
}

// Moves the clock past the 100 ms pause before the next try, once the App has
// seen the failed answer and armed that pause (besides the 15 s limit).
void nextTry() {
  // Waiting for both timers ensures the pause is armed before the clock moves; advancing earlier
  // would leave a pause armed afterwards unexpired, and the next request would not come. The
  // ASSERT returns from this function only.
  ASSERT_TRUE(spinUntil([] { return AppClock::pendingTimers() == 2; }))
      << AppClock::pendingTimers();
  AppClock::advance(100);
}

class Palette : public PlaybackTest {};
class SongInfo : public PlaybackTest {
 protected:
  // Both hooks are cleared because the lambdas the tests install capture locals of the test body;
  // pending lyric cache writes and background refreshes are let finish before the base teardown.
  void TearDown() override {
    SongExt::setDeskLyricSender({});
    setDebugPrintSink({});
    spinUntil([] {
      return LyricCache::writesInFlight() == 0 && SongLyricExt::backgroundRefreshesInFlight() == 0;
    });
    PlaybackTest::TearDown();
  }
};

// Only id, name "song <id>" and the 120 picture URL are set; a fresh Song per call means no colour
// or lyric carries over between rows.
SongPtr songWithPicture(qint64 id, const QString& url) {
  auto s = std::make_shared<Song>();
  s->id = id;
  s->name = QStringLiteral("song %1").arg(id);
  s->albumPic120 = url;
  return s;
}

}  // namespace

TEST_F(Palette, NetworkPictures) {
  putFile("blue.png", png(kBlue, 12, kWhite));
  putFile("grey25.png", png(0xFF191919, 16, 0xFF191919));
  const struct {
    const char* name;
    QString url;
    LRPlatteColor palette;
    size_t hits;
  } rows[] = {
      {"empty URL: nothing loaded", QString(), {0xFF268CDA, 0xFF268CDA}, 0},
      {"three quarters blue", fileUrl("blue.png"), {kBlue, kWhite}, 1},
      {"no banded pixel", fileUrl("grey25.png"), {0xFF268CDA, 0xFF268CDA}, 1},
  };
  for (const auto& r : rows) {
    const LRPlatteColor got = syncAwait(colors::getImageLRColor(r.url));
    EXPECT_EQ(hex(got.mainColor), hex(r.palette.mainColor)) << r.name;
    EXPECT_EQ(hex(got.secondColor), hex(r.palette.secondColor)) << r.name;
  }
  // One request per picture across all rows.
  EXPECT_EQ(fileHits("blue.png"), 1u);
  EXPECT_EQ(fileHits("grey25.png"), 1u);
}

TEST_F(Palette, FailedLoadsAreRetriedThreeTimesThenTimeOut) {
  putFile("garbage.png", QByteArray("this is no picture"));
  for (const std::string name : {"missing.png", "garbage.png"}) {
    const QString url = fileUrl(name);
    Running<LRPlatteColor> r(colors::getImageLRColor(url));
    // Four requests in all, the first try and three retries; each round waits for the count, then
    // releases the 100 ms pause for the next one.
    for (size_t hits = 1; hits <= 4; ++hits) {
      ASSERT_TRUE(spinUntil([&] { return fileHits(name) == hits; })) << name << " try " << hits;
      if (hits < 4) nextTry();
    }
    // After the fourth failure only the time limit is left.
    ASSERT_TRUE(spinUntil([] { return AppClock::pendingTimers() == 1; }));
    // With no pause armed, these 100 ms bring no fifth request and no result.
    AppClock::advance(100);
    EXPECT_EQ(fileHits(name), 4u) << name;
    EXPECT_FALSE(r.done) << "a failed picture ends only at the time limit";
    // 400 ms plus kLoadTimeoutMs have now passed since the call, so the limit is reached.
    AppClock::advance(LRPlatteUtil::kLoadTimeoutMs);
    ASSERT_TRUE(spinUntil([&] { return r.done; }));
    ASSERT_TRUE(r.error) << name;
    EXPECT_EQ(r.errorText(), "Timeout occurred trying to load from NetworkImage(\"" +
                                 url.toStdString() + "\", scale: 1.0)");
  }
}

TEST_F(Palette, PictureThatAppearsOnARetryIsUsed) {
  const QString url = fileUrl("late.png");
  Running<LRPlatteColor> r(colors::getImageLRColor(url));
  // The first request finds no file; the picture is put in place only afterwards, so the retry is
  // the one that succeeds.
  ASSERT_TRUE(spinUntil([] { return fileHits("late.png") == 1; }));
  putFile("late.png", png(kRed, 16, kRed));
  nextTry();
  ASSERT_TRUE(spinUntil([&] { return r.done; }));
  ASSERT_FALSE(r.error) << r.errorText();
  EXPECT_EQ(hex(r.value->mainColor), hex(kRed));
  EXPECT_EQ(fileHits("late.png"), 2u);
}

TEST_F(SongInfo, AlbumColourIsComputedOncePreferringColourOverGrey) {
  // 12 white pixels and 4 blue make white the main colour; the table expects the blue second
  // colour instead.
  putFile("white_major.png", png(kWhite, 12, kBlue));
  putFile("blue_major.png", png(kBlue, 12, kWhite));
  putFile("all_white.png", png(kWhite, 16, kWhite));
  const struct {
    const char* name;
    QString url;
    quint32 colour;
  } rows[] = {
      {"grey main colour: the second one", fileUrl("white_major.png"), kBlue},
      {"coloured main colour kept", fileUrl("blue_major.png"), kBlue},
      {"one grey band: that grey", fileUrl("all_white.png"), kWhite},
      {"no picture: the default blue", QString(), 0xFF268CDA},
  };
  for (const auto& r : rows) {
    // Id 5001 is reused, but each row builds a new Song, so albumQsColor starts empty.
    SongPtr s = songWithPicture(5001, r.url);
    EXPECT_TRUE(syncAwait(SongExt::fetchAlbumQsColor(s))) << r.name;
    ASSERT_TRUE(s->albumQsColor) << r.name;
    EXPECT_EQ(hex(s->albumQsColor->rgba()), hex(r.colour)) << r.name;
  }
  // A second call keeps the colour and loads nothing.
  SongPtr s = songWithPicture(5002, fileUrl("blue_major.png"));
  // With a colour present the call returns false and loads nothing, so blue_major.png keeps the
  // single hit from its table row.
  s->albumQsColor = QColor::fromRgba(kRed);
  EXPECT_FALSE(syncAwait(SongExt::fetchAlbumQsColor(s)));
  EXPECT_EQ(s->albumQsColor->rgba(), kRed);
  EXPECT_EQ(fileHits("blue_major.png"), 1u);
}

TEST_F(SongInfo, LyricAndColourTogetherThenTheDesktopLyric) {
  putFile("1002.png", png(kRed, 16, kRed));
  int sent = 0;
  bool translated = false;
  size_t lines = 0;
  SongExt::setDeskLyricSender([&](bool hasTranslation, std::vector<LyricLine> l) {
    ++sent;
    translated = hasTranslation;
    lines = l.size();
  });
  SongPtr s = songWithPicture(1002, fileUrl("1002.png"));
  s->name = QStringLiteral("Paper Boats");
  s->artist = QStringLiteral("Mira Holt");
  // The true argument asks for the desktop lyric to be sent; the same Song pointer comes back,
  // filled in place.
  SongPtr out = syncAwait(SongExt::fetchSongInfo(s, true));
  EXPECT_EQ(out, s);
  ASSERT_TRUE(s->lyricData);
  EXPECT_EQ(s->lyricCode, 200);
  ASSERT_TRUE(s->albumQsColor);
  EXPECT_EQ(hex(s->albumQsColor->rgba()), hex(kRed));
  EXPECT_EQ(sent, 1);
  EXPECT_TRUE(translated);
  EXPECT_EQ(lines, s->lyricData->lyricData(true).size());
  EXPECT_GT(lines, 0u);

  // Without the flag nothing goes to the lyric window.
  SongPtr again = songWithPicture(1002, fileUrl("1002.png"));
  // The default second argument sends nothing, so the count stays at one.
  syncAwait(SongExt::fetchSongInfo(again));
  EXPECT_EQ(sent, 1);
}

TEST_F(SongInfo, ColourFailureIsPrintedAndTheLyricStillArrives) {
  QStringList printed;
  setDebugPrintSink([&](const QString& line) { printed << line; });
  SongPtr s = songWithPicture(1001, fileUrl("nothing.png"));
  s->artist = QStringLiteral("林小禾");
  s->name = QStringLiteral("夏夜的风");
  Running<SongPtr> r(SongExt::fetchSongInfo(s));
  // The lyric is already in (code 200) while the colour is still failing its first try.
  ASSERT_TRUE(spinUntil([&] { return s->lyricCode == 200 && fileHits("nothing.png") == 1; }));
  for (int i = 0; i < 3; ++i) {
    nextTry();
    ASSERT_TRUE(spinUntil([&] { return fileHits("nothing.png") == size_t(i + 2); }));
  }
  ASSERT_TRUE(spinUntil([] { return AppClock::pendingTimers() == 1; }));
  EXPECT_FALSE(r.done);
  // Only the time limit ends the colour load; fetchSongInfo then completes without an error,
  // keeping the lyric.
  AppClock::advance(LRPlatteUtil::kLoadTimeoutMs);
  ASSERT_TRUE(spinUntil([&] { return r.done; }));
  ASSERT_FALSE(r.error) << "fetchSongInfo never fails: " << r.errorText();
  EXPECT_EQ(*r.value, s);
  EXPECT_TRUE(s->lyricData);
  EXPECT_FALSE(s->albumQsColor);
  EXPECT_TRUE(
      printed.filter("fetchSongInfo catchError: Timeout occurred trying to load from").size() == 1)
      << printed.join("\n").toStdString();
}
