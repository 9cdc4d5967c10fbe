// The karaoke views' timing rules, their style objects and the play page's
// lyric: which line plays, how far the fill ran, "暂无歌词", click-to-seek.

#include <QCoreApplication>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include "data/lyric_data.h"
#include "data/song.h"
#include "data/song_list.h"
#include "models/playback/play_list_model.h"
#include "pages/play_page/play_page_model.h"
#include "utils/sp_util.h"
#include "widget/common_widget.h"
#include "widget/lyric/desktop_location.h"
#include "widget/lyric/karaoke_lyric_view.h"
#include "widget/lyric/lyric_line_model.h"
#include "widget/lyric/lyric_style.h"
#include "widget/widget_types.h"

namespace {

// Builds a LyricLine for the tables. With no spans the line has no word timing, so its fill runs
// evenly across the whole text. The translation text stays unset when ext is nullptr.
LyricLine line(qint64 start, const char16_t* text, std::vector<LyricSpan> spans = {},
               const char16_t* ext = nullptr) {
  LyricLine l;
  l.startTime = start;
  l.mainText = std::u16string(text);
  if (ext) l.extText = std::u16string(ext);
  l.spanList = std::move(spans);
  return l;
}

// Builds a word span. As the rows below use it, index and length pick characters of mainText:
// span(0, 2, …) covers "ab" and span(3, 2, …) covers "cd" in "ab cd".
LyricSpan span(int index, int length, qint64 start, qint64 end) {
  LyricSpan s;
  s.index = index;
  s.length = length;
  s.start = start;
  s.end = end;
  return s;
}

// Runs ten rounds of queued events, a fixed budget rather than a wait on a condition. The fake
// fetch coroutine and the page's reaction to it must finish within these rounds.
void settleLyric() {
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
}

}  // namespace

TEST(LyricTimeline, ThePlayingLineFollowsThePosition) {
  LyricLineModel m;
  // Lines start at 1000, 5000 and 9000 ms.
  m.setLines({line(1000, u"one"), line(5000, u"two"), line(9000, u"three")});
  const struct {
    qint64 position;
    int index;
  } rows[] = {{0, 0},    {999, 0},    {1000, 0},   {4999, 0},     {5000, 1},
              {9000, 2}, {13'999, 2}, {14'000, 2}, {1'000'000, 2}};
  // The index is clamped at both ends: 0 before the first start (position 0 gives 0, not -1), and
  // still 2 at 1,000,000. A line takes over at exactly its start, so 4999 gives 0 and 5000 gives
  // 1.
  for (const auto& r : rows) EXPECT_EQ(m.playingIndex(r.position), r.index) << r.position;
  // 9000 + 5000 = 14,000.
  EXPECT_EQ(m.endOf(2), 14'000) << "a last line without word spans lasts 5 s";

  LyricLineModel empty;
  // With no lines there is nothing to clamp to, so the result is -1.
  EXPECT_EQ(empty.playingIndex(100), -1);

  // A last line with word spans lasts to its last word.
  LyricLineModel words;
  // The span ends are 2000 and 3000, so the line lasts until 3000.
  words.setLines({line(1000, u"ab cd", {span(0, 2, 1000, 2000), span(3, 2, 2000, 3000)})});
  EXPECT_EQ(words.endOf(0), 3000);
  EXPECT_EQ(words.playingIndex(2999), 0);
  EXPECT_EQ(words.playingIndex(3000), 0) << "past the end: the last line";
}

TEST(LyricTimeline, TheFillRunsWordByWordOrAcrossTheLine) {
  LyricLineModel m;
  m.setLines({line(1000, u"ab cd", {span(0, 2, 1000, 2000), span(3, 2, 2000, 3000)}),
              line(4000, u"wxyz")});
  const struct {
    int index;
    qint64 position;
    double fill;
  } rows[] = {{0, 500, 0},  {0, 1000, 0}, {0, 1500, 1}, {0, 1999, 1.998},
              {0, 2000, 3}, {0, 2500, 4}, {0, 3000, 5}, {0, 3500, 5},
              {1, 4000, 0}, {1, 6500, 2}, {1, 9000, 4}};
  for (const auto& r : rows)
    EXPECT_DOUBLE_EQ(m.fill(r.index, r.position), r.fill) << r.index << " at " << r.position;
}

TEST(LyricStyles, TheDesktopFontRefreshColoursSizesAndShadows) {
  const struct {
    const char* colour;
    quint32 argb;
    bool shadow;
  } rows[] = {
      {"white", 0xFFFFFFFF, true}, {"gray", 0xFFB4B4B4, false}, {"black", 0xFF000000, false}};
  for (const auto& r : rows) {
    UIDeskLR ui;
    // Only white gets a shadow, reported through whiteFlag. Every colour gives all four text
    // styles the same colour, size and weight 700. The highlight colour is the same for every
    // colour.
    ui.applyFont(32, QString::fromLatin1(r.colour), false);
    EXPECT_EQ(ui.whiteFlag, r.shadow) << r.colour;
    // With false as the last argument, showExt is expected to stay false.
    EXPECT_FALSE(ui.showExt);
    for (const LyricTextStyle& s : {ui.playingMainTextStyle(), ui.playingExtTextStyle(),
                                    ui.otherMainTextStyle(), ui.otherExtTextStyle()}) {
      EXPECT_EQ(s.color.rgba(), r.argb) << r.colour;
      EXPECT_DOUBLE_EQ(s.size, 32) << r.colour;
      EXPECT_EQ(s.weight, 700) << r.colour;
      EXPECT_EQ(s.shadow, r.shadow) << r.colour;
    }
    EXPECT_EQ(ui.highlightColor.rgba(), 0xFF08F9BF);
  }
  UIDeskLR fresh;
  // A UIDeskLR that was never refreshed keeps a size of 28 and maxLines of -1.
  EXPECT_DOUBLE_EQ(fresh.playingMainTextStyle().size, 28) << "before the first refresh";
  EXPECT_EQ(fresh.maxLines, -1);
}

TEST(LyricStyles, WindowAndLyricAreaFollowTheFontSize) {
  const struct {
    int font;
    double width, height, areaWidth, areaHeight;
  } rows[] = {{16, 436, 192, 396, 64},
              {20, 536, 192, 496, 80},
              {24, 636, 192, 596, 96},
              {40, 1036, 256, 996, 160},
              {44, 1136, 256, 1096, 176}};
  for (const auto& r : rows) {
    EXPECT_DOUBLE_EQ(desk_lyric::windowWidth(r.font), r.width) << r.font;
    EXPECT_DOUBLE_EQ(desk_lyric::windowHeight(r.font), r.height) << r.font;
    EXPECT_EQ(desk_lyric::lyricAreaSize(r.font), QSizeF(r.areaWidth, r.areaHeight)) << r.font;
  }
}

namespace {

// A play page over a queue whose songs get a lyric from a fake fetch.
struct PageFixture {
  // The fixture's fields record what the page asked of its fake fetch and fake player: fetch
  // calls, seek positions and play-pause toggles. playing is the answer the fake gives when the
  // page asks whether playback is running.
  PlayListModel queue;
  std::shared_ptr<SongList> list = std::make_shared<SongList>(9, QStringLiteral("list"));
  int fetches = 0;
  bool fetchFails = false;
  QList<qint64> seeks;
  bool playing = false;
  int toggles = 0;

  // The suffix "t" is added after the append. Because the list holds the same shared object, it
  // sees the changed name; translated affects nothing else.
  SongPtr addSong(qint64 id, bool translated) {
    auto s = std::make_shared<Song>();
    s->id = id;
    s->name = QStringLiteral("song %1").arg(id);
    list->songs->append(s);
    if (translated) s->name += "t";
    return s;
  }

  // Each call builds a new page over the same queue and the same counters, so two pages share one
  // record.
  std::unique_ptr<PlayPageModel> page() {
    auto p = std::make_unique<PlayPageModel>(nullptr, &queue);
    // On failure the fake leaves an empty LyricData, but only when the song has none yet. On
    // success it parses three entries, two of which share 00:05.00.
    p->setSongInfoFetcher([this](SongPtr song) -> QCoro::Task<> {
      ++fetches;
      if (fetchFails) {
        if (!song->lyricData) song->lyricData = std::make_shared<LyricData>();
        co_return;
      }
      auto data = std::make_shared<LyricData>();
      data->loadFromString(u"[00:01.00]first\n[00:05.00]second\n[00:05.00]zweite\n", false);
      song->lyricData = data;
      co_return;
    });
    // In order, the callbacks are: seek to a position, report whether playback is running, and
    // toggle play-pause.
    p->setPlayer([this](qint64 ms) { seeks << ms; }, [this] { return playing; },
                 [this] { ++toggles; });
    return p;
  }
};

}  // namespace

TEST(PlayPage, TheLyricOfANewSongIsFetchedOnceAndShown) {
  PageFixture f;
  f.addSong(1, false);
  f.queue.setCurrentList(f.list);
  auto page = f.page();
  settleLyric();
  EXPECT_EQ(f.fetches, 1);
  EXPECT_TRUE(page->hasSong());
  EXPECT_TRUE(page->showLyric());
  EXPECT_EQ(page->lyricModel()->count(), 2)
      << "two lines of one time make a line and its translation";
  EXPECT_EQ(page->lyricModel()->mainText(0), "first");

  // The song object is unchanged, so these checks must not start another fetch.
  page->songCheck();
  page->songCheck();
  settleLyric();
  EXPECT_EQ(f.fetches, 1) << "the same song object again fetches nothing";
}

TEST(PlayPage, AFailedLyricFetchShowsTheEmptyText) {
  PageFixture f;
  f.fetchFails = true;
  f.addSong(1, false);
  f.queue.setCurrentList(f.list);
  auto page = f.page();
  settleLyric();
  EXPECT_TRUE(page->hasSong());
  // The fetch has finished, yet there are no lines to show, so the page shows the empty text
  // instead.
  EXPECT_TRUE(page->linesFetched());
  EXPECT_FALSE(page->showLyric()) << "暂无歌词";
  EXPECT_FALSE(page->hasTranslation()) << "no translation control";
}

TEST(PlayPage, ALineClickSeeksAndStartsPlaybackWhenPaused) {
  const struct {
    bool playing;
    int toggles;
  } rows[] = {{false, 1}, {true, 0}};
  for (const auto& r : rows) {
    PageFixture f;
    f.playing = r.playing;
    auto page = f.page();
    // A click always seeks. Play-pause is toggled only when the player reports that it is paused.
    page->clickLine(5000);
    EXPECT_EQ(f.seeks, QList<qint64>{5000});
    EXPECT_EQ(f.toggles, r.toggles) << "playing " << r.playing;
  }
  // (3600 + 123) × 1000 ms shows as 02:03. In the next check, 65,500 ms shows as 01:05, so the
  // leftover half second is dropped.
  EXPECT_EQ(PlayPageModel::lineTimeText((3600 + 2 * 60 + 3) * 1000.0), "02:03")
      << "hours are dropped";
  EXPECT_EQ(PlayPageModel::lineTimeText(65'500), "01:05");
}

TEST(PlayPage, SwitchingTranslationsOffIsStoredForTheNextPage) {
  // This is a stored setting that outlives the page. The test sets it at the start and restores it
  // at the end so that other tests see it switched on.
  SpUtil::setBool("lyric_open_fl", true);
  PageFixture f;
  auto page = f.page();
  EXPECT_TRUE(page->isOpenFL());
  EXPECT_TRUE(page->style().showExt);
  page->toggleTranslation();
  EXPECT_FALSE(SpUtil::getBool("lyric_open_fl", true)) << "written at once";
  EXPECT_FALSE(page->style().showExt);
  auto next = f.page();
  EXPECT_FALSE(next->isOpenFL());
  EXPECT_FALSE(next->style().showExt);
  SpUtil::setBool("lyric_open_fl", true);
}

TEST(PlayPage, ANewSongShowsItsOwnLinesEvenWhenTheTextsAreEqual) {
  PageFixture f;
  SongPtr first = f.addSong(1, false);
  f.addSong(2, false);
  f.queue.setCurrentList(f.list);
  auto page = f.page();
  settleLyric();
  int rebuilt = 0;
  QObject::connect(page->lyricModel(), &LyricLineModel::linesChanged, [&] { ++rebuilt; });
  // Both songs get identical lyric text, so only the linesChanged signal proves the model was
  // rebuilt for song 2.
  f.list->playPos = 1;
  page->songCheck();
  settleLyric();
  EXPECT_EQ(page->song()->id, 2);
  EXPECT_EQ(f.fetches, 2);
  EXPECT_GE(rebuilt, 1);
  EXPECT_EQ(page->lyricModel()->count(), 2);
}

TEST(KaraokeView, DrawsTheEmptyTextAndThePlayingLine) {
  // The view draws into an image: without lines the empty text appears,
  // with lines the playing line gets the highlight colour.
  UIDeskLR ui;
  ui.maxLines = 2;
  ui.applyFont(24, "white", true);
  LyricLineModel model;
  KaraokeLyricView view;
  // 596 × 96 is lyricAreaSize(24) from the table above.
  view.setSize(QSizeF(596, 96));
  view.setLyricStyle(&ui);
  view.setModel(&model);
  view.setEmptyText(QStringLiteral("暂无歌词"));
  auto render = [&] {
    QImage img(596, 96, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    view.paint(&p);
    return img;
  };
  // Counts exact pixel matches, so only pixels painted fully in that colour count, not blended
  // edges.
  auto count = [](const QImage& img, QRgb colour) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x)
        if (img.pixel(x, y) == colour) ++n;
    return n;
  };
  const QImage empty = render();
  EXPECT_GT(count(empty, 0xFFFFFFFF), 20) << "the empty text in white";

  model.setLines({line(0, u"HHHHHHHH"), line(10'000, u"IIII")});
  view.setPosition(0);
  EXPECT_EQ(count(render(), 0xFF08F9BF), 0) << "nothing filled at the line's start";
  // The next line starts at 10,000, so at 9999 the first line is almost completely filled.
  view.setPosition(9'999);
  EXPECT_EQ(view.playingIndex(), 0);
  EXPECT_GT(count(render(), 0xFF08F9BF), 50) << "the playing line is filled";
  view.setPosition(12'000);
  EXPECT_EQ(view.playingIndex(), 1);
}

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>

#include "home/home_view_types.h"
#include "models/music_model.h"

TEST(PlayerViews, TheBarAndThePlayPageLoadWithoutErrors) {
  registerAllViewTypes();
  registerWidgetTypes();  // as the home frame does
  MusicModel music;
  QQmlEngine engine;
  QStringList warnings;
  QObject::connect(&engine, &QQmlEngine::warnings, [&](const QList<QQmlError>& list) {
    for (const QQmlError& e : list) warnings << e.toString();
  });
  // Layout warnings reach the message handler, not the engine.
  static QStringList* sink = nullptr;
  // qInstallMessageHandler takes a plain function pointer, so the handler cannot capture warnings.
  // It reaches them through this static pointer instead.
  sink = &warnings;
  QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& m) {
        // Keeps only warning-level or more serious messages that mention a qrc: path, meaning the
        // loaded QML files.
        if (type != QtDebugMsg && type != QtInfoMsg && m.contains("qrc:")) sink->append(m);
      });
  engine.rootContext()->setContextProperty("musicModel", &music);
  engine.rootContext()->setContextProperty("commonWidget", CommonWidget::instance());
  for (const char* view :
       {"qrc:/lirra/home/player_bar/PlayerBar.qml", "qrc:/lirra/pages/play_page/PlayPage.qml"}) {
    QQmlComponent component(&engine, QUrl(QString::fromLatin1(view)));
    std::unique_ptr<QObject> obj(component.create());
    ASSERT_TRUE(obj) << view << ": " << component.errorString().toStdString();
    auto* item = qobject_cast<QQuickItem*>(obj.get());
    ASSERT_NE(item, nullptr) << view;
    // Gives each item a real size so that its layouts run and any warnings they raise appear
    // before settling.
    item->setSize(QSizeF(1046, 600));
    settleLyric();
  }
  // The previous handler is restored before the check so that later output goes to the normal
  // handler.
  qInstallMessageHandler(previous);
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}
