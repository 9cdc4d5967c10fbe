// The desktop-lyric window's page model over a fake window controller: the
// creation arguments, the messages it accepts (and the ones it refuses), the
// controls' messages to window 0, the font refresh and the lock poll.

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "data/lyric_data.h"
#include "desktop_lyric/desktop_lyric_page_model.h"
#include "engine/engine_instance.h"
#include "sync_await.h"
#include "utils/app_clock.h"

namespace {

struct PortState {
  QRectF frame{100, 200, 636, 192};
  QPointF pointer{-1000, -1000};
  QList<bool> ignoreClicks;
  int drags = 0;
  double ratio = 2;
  LyricWindowPort::NativeSink sink;
};

class FakePort : public LyricWindowPort {
 public:
  explicit FakePort(PortState* s) : m_s(s) {}
  QRectF frame() const override { return m_s->frame; }
  void setFrame(const QRectF& f) override { m_s->frame = f; }
  void startDrag() override { ++m_s->drags; }
  void setIgnoreClicks(bool ignore) override { m_s->ignoreClicks << ignore; }
  QPointF pointerLocation() const override { return m_s->pointer; }
  double devicePixelRatio() const override { return m_s->ratio; }
  void setNativeSink(NativeSink sink) override { m_s->sink = std::move(sink); }

 private:
  PortState* m_s;
};

// What window 0 received.
struct MainWindow {
  QList<QPair<QString, QVariant>> calls;
  QList<int> senders;
  QObject context;
  MainWindow() {
    toolkit::WindowMessenger::setHandler(0, &context,
                                         [this](toolkit::WindowCall c) -> QCoro::Task<QVariant> {
                                           calls.append({c.method, c.argument});
                                           senders << c.senderId;
                                           co_return QVariant();
                                         });
  }
  ~MainWindow() { toolkit::WindowMessenger::clearHandler(0); }
  QStringList methods() const {
    QStringList out;
    for (const auto& c : calls) out << c.first;
    return out;
  }
};

void settleDesk() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

constexpr int kLyricWindow = 4;

struct Page {
  PortState port;
  std::unique_ptr<DesktopLyricPageModel> model;
  explicit Page(const QVariantMap& args) {
    model = std::make_unique<DesktopLyricPageModel>(kLyricWindow, args,
                                                    std::make_unique<FakePort>(&port));
    model->start();
  }
  toolkit::MethodResult call(int sender, const QString& method, const QVariant& arg) {
    return apptest::syncAwait(
        toolkit::WindowMessenger::invokeMethod(sender, kLyricWindow, method, arg));
  }
};

QString linesJson(std::initializer_list<std::pair<qint64, const char*>> lines) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& l : lines) {
    LyricLine line;
    line.startTime = l.first;
    line.mainText = lyric_data::fromUtf8(l.second);
    line.spanList = std::vector<LyricSpan>();
    a.push_back(line.toJson());
  }
  return QString::fromStdString(a.dump());
}

QVariantMap deskLyric(int fontSize, const QString& lyric) {
  return {{"fontSize", fontSize}, {"fontColor", "gray"}, {"isFL", true},  {"isOpenFL", false},
          {"lyric", lyric},       {"isPlay", true},      {"isLike", true}};
}

}  // namespace

TEST(DeskLyricPage, CreationArgumentsAndTheirDefaults) {
  const struct {
    const char* name;
    QVariantMap args;
    bool isPlay, isLike;
    int fontSize;
    const char* colour;
    bool isOpenFL;
    int lines;
  } rows[] = {
      {"empty: isPlay and isLike default to false", {}, false, false, 24, "white", true, 0},
      {"all given",
       {{"isPlay", true},
        {"isLike", true},
        {"fontSize", 30},
        {"fontColor", "black"},
        {"isOpenFL", false},
        {"lyric", linesJson({{0, "a"}, {1000, "b"}})}},
       true,
       true,
       30,
       "black",
       false,
       2},
      {"wrong types fall back",
       {{"isPlay", "yes"}, {"fontSize", "big"}, {"fontColor", "red"}, {"lyric", 5}},
       false,
       false,
       24,
       "white",
       true,
       0},
      {"lyric null", {{"lyric", "null"}}, false, false, 24, "white", true, 0},
  };
  for (const auto& r : rows) {
    MainWindow main;
    Page page(r.args);
    EXPECT_EQ(page.model->isPlay(), r.isPlay) << r.name;
    EXPECT_EQ(page.model->isLike(), r.isLike) << r.name;
    EXPECT_EQ(page.model->fontSize(), r.fontSize) << r.name;
    EXPECT_EQ(page.model->fontColor(), QString::fromLatin1(r.colour)) << r.name;
    EXPECT_EQ(page.model->isOpenFL(), r.isOpenFL) << r.name;
    EXPECT_EQ(page.model->lyricModel()->count(), r.lines) << r.name;
    EXPECT_EQ(page.model->style().maxLines, 2) << r.name;
    settleDesk();
    EXPECT_TRUE(main.calls.isEmpty()) << r.name << ": only isAutoShow sends home";
  }
}

TEST(DeskLyricPage, AutoShowAsksTheMainWindowOnceToShowItself) {
  MainWindow main;
  Page page({{"isAutoShow", true}});
  settleDesk();
  EXPECT_EQ(main.methods(), QStringList{"home"});
  EXPECT_EQ(main.senders, QList<int>{kLyricWindow});
}

TEST(DeskLyricPage, MessagesFromTheMainWindowAreCheckedAndApplied) {
  MainWindow main;
  Page page({});
  page.model->firstFrameDrawn();
  EXPECT_EQ(page.port.frame, QRectF(100, 200, 636, 192));

  EXPECT_TRUE(page.call(0, "position", 1234).ok());
  EXPECT_DOUBLE_EQ(page.model->position(), 1234);
  EXPECT_EQ(page.port.frame.size(), QSizeF(636, 192)) << "a position never resizes";

  const struct {
    const char* name;
    int sender;
    const char* method;
    QVariant arg;
  } refused[] = {
      {"another window", 7, "position", 99},
      {"the window system side", toolkit::WindowMessenger::kNativeSender, "position", 99},
      {"hover from the main window", 0, "windowHover", true},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(page.call(r.sender, r.method, r.arg).kind, toolkit::MethodResult::Error) << r.name;
    EXPECT_DOUBLE_EQ(page.model->position(), 1234) << r.name;
  }
  // Malformed calls are answered and ignored.
  EXPECT_TRUE(page.call(0, "position", "late").ok());
  EXPECT_TRUE(page.call(0, "playStatus", 1).ok());
  EXPECT_TRUE(page.call(0, "likeChange", QVariantMap{{"isLike", "yes"}}).ok());
  EXPECT_TRUE(page.call(0, "unknown", 1).ok());
  EXPECT_DOUBLE_EQ(page.model->position(), 1234);
  EXPECT_FALSE(page.model->isPlay());
  EXPECT_FALSE(page.model->isLike());

  auto answer = page.call(0, "desk_lyric", deskLyric(16, linesJson({{0, "x"}, {2000, "y"}})));
  EXPECT_TRUE(answer.ok());
  EXPECT_EQ(answer.value.toString(), "result");
  EXPECT_EQ(page.model->fontSize(), 16);
  EXPECT_EQ(page.model->fontColor(), "gray");
  EXPECT_TRUE(page.model->isPlay());
  EXPECT_TRUE(page.model->isLike());
  EXPECT_TRUE(page.model->isFL());
  EXPECT_FALSE(page.model->isOpenFL());
  EXPECT_EQ(page.model->lyricModel()->count(), 2);
  EXPECT_EQ(page.port.frame, QRectF(100, 200, 436, 192)) << "the window follows the font size";
  EXPECT_DOUBLE_EQ(page.model->settingHeight(), 102);

  const int flag = page.model->updateFlag();
  EXPECT_TRUE(page.call(0, "desk_lyric", deskLyric(24, "null")).ok());
  EXPECT_EQ(page.model->lyricModel()->count(), 2) << "\"null\" keeps the lines";
  EXPECT_GT(page.model->updateFlag(), flag);
  QVariantMap missing = deskLyric(40, "[]");
  missing.remove("isLike");
  EXPECT_TRUE(page.call(0, "desk_lyric", missing).ok());
  EXPECT_EQ(page.model->fontSize(), 24) << "a map without isLike is ignored";
  EXPECT_TRUE(page.call(0, "desk_lyric", deskLyric(24, "{\"not\":\"lines\"}")).ok());
  EXPECT_EQ(page.model->lyricModel()->count(), 2) << "a lyric that is not lines is ignored";
  EXPECT_TRUE(page.call(0, "desk_lyric", deskLyric(24, "[]")).ok());
  EXPECT_EQ(page.model->lyricModel()->count(), 0) << "an empty array empties the view";

  EXPECT_TRUE(page.call(0, "playStatus", false).ok());
  EXPECT_FALSE(page.model->isPlay());
  EXPECT_TRUE(page.call(0, "likeChange", QVariantMap{{"isLike", false}}).ok());
  EXPECT_FALSE(page.model->isLike());
  EXPECT_TRUE(page.call(0, "desk_lyric_setting",
                        QVariantMap{{"fontSize", 40}, {"fontColor", "white"}, {"isOpenFL", true}})
                  .ok());
  EXPECT_EQ(page.port.frame.size(), QSizeF(1036, 256));
  EXPECT_TRUE(page.model->style().whiteFlag);
  EXPECT_TRUE(page.model->style().showExt);
  settleDesk();
  EXPECT_TRUE(main.calls.isEmpty()) << "messages are not answered with calls";
}

TEST(DeskLyricPage, WindowSystemMessagesMoveAndHover) {
  MainWindow main;
  Page page({});
  ASSERT_TRUE(page.port.sink);
  EXPECT_TRUE(page.model->controlsVisible()) << "a new window shows its controls";
  EXPECT_EQ(page.model->backgroundColor().alpha(), 117);
  page.port.sink("windowHover", true);
  settleDesk();
  page.port.sink("windowHover", false);
  settleDesk();
  EXPECT_FALSE(page.model->controlsVisible()) << "until the pointer entered and left";
  EXPECT_EQ(page.model->backgroundColor().alpha(), 0);

  page.model->dragStarted();
  EXPECT_EQ(page.port.drags, 1);
  EXPECT_TRUE(page.model->isDragging());
  EXPECT_TRUE(page.model->controlsVisible());
  page.port.sink("windowDidMove",
                 QVariantMap{{"x", 10}, {"y", 20.5}, {"width", 636}, {"height", 192}});
  settleDesk();
  EXPECT_FALSE(page.model->isDragging());
  ASSERT_TRUE(page.model->location());
  EXPECT_EQ(*page.model->location(), (DesktopLocation{10, 20.5, 636, 192}));
  ASSERT_EQ(main.methods(), QStringList{"lyricWindowDidMove"});
  const QVariantMap moved = main.calls.first().second.toMap();
  EXPECT_DOUBLE_EQ(moved.value("deskLyricX").toDouble(), 10);
  EXPECT_DOUBLE_EQ(moved.value("deskLyricY").toDouble(), 20.5);
  EXPECT_DOUBLE_EQ(moved.value("deskLyricDevicePixelRatio").toDouble(), 2);
  page.port.sink("windowDidMove", QVariantMap{{"x", "left"}});
  settleDesk();
  EXPECT_EQ(main.calls.size(), 1) << "a malformed frame is ignored";
}

TEST(DeskLyricPage, ControlsSendTheirMessages) {
  MainWindow main;
  Page page({{"isLike", true}, {"isFL", false}});
  page.model->clickHome();
  page.model->clickPre();
  page.model->clickPlay();
  page.model->clickNext();
  page.model->clickLike();
  page.model->clickClose();
  page.model->pickFontSize(24);  // the current size still refreshes and sends
  page.model->pickFontColor("black");
  page.model->pickFontColor("red");
  page.model->toggleOpenFL();
  settleDesk();
  EXPECT_EQ(main.methods(),
            (QStringList{"home", "preSong", "playSong", "nextSong", "likeSong", "close",
                         "changeFontSize", "changeFontColor", "changeOpenFL"}));
  EXPECT_EQ(main.calls[4].second, QVariant(true)) << "likeSong carries the shown state";
  EXPECT_TRUE(page.model->isLike()) << "which changes only on likeChange";
  EXPECT_EQ(main.calls[6].second, QVariant(24));
  EXPECT_EQ(main.calls[7].second, QVariant("black"));
  EXPECT_EQ(main.calls[8].second, QVariant(false));
  EXPECT_EQ(main.calls[0].second, QVariant(QString()));
  EXPECT_DOUBLE_EQ(page.model->settingHeight(), 72) << "no translation row";

  page.model->openSetting();
  EXPECT_TRUE(page.model->showSetting());
  page.model->pointerReleased();
  EXPECT_FALSE(page.model->showSetting()) << "a release in the window closes the popup";
  page.model->openSetting();
  page.model->setShowFontSize(true);
  page.model->pickFontSize(36);
  EXPECT_FALSE(page.model->showSetting()) << "the font refresh closes the popups";
  EXPECT_FALSE(page.model->showFontSize());
  EXPECT_EQ(page.port.frame.size(), QSizeF(936, 240));
}

class DeskLyricLock : public ::testing::Test {
 protected:
  void SetUp() override { AppClock::useManualTime(1'700'000'000'000); }
  void TearDown() override { AppClock::useRealTime(); }
};

TEST_F(DeskLyricLock, WhileLockedClicksPassExceptOverTheLockButton) {
  MainWindow main;
  Page page({});
  // The pointer has been over the window once, so the controls no longer
  // show on their own.
  page.model->pointerEntered();
  page.model->pointerLeft();
  page.model->toggleLock();
  EXPECT_EQ(page.port.ignoreClicks, QList<bool>{true});
  EXPECT_TRUE(page.model->lockPollRunning());
  // Without a known frame the window stays click-through and hidden.
  page.port.pointer = QPointF(150, 250);
  AppClock::advance(200);
  EXPECT_FALSE(page.model->isHover());
  EXPECT_EQ(page.port.ignoreClicks.last(), true);

  page.model->firstFrameDrawn();  // the frame: 100, 200, 636 x 192
  const struct {
    const char* name;
    QPointF pointer;
    bool hover;
    bool ignore;
  } rows[] = {
      {"outside", {50, 50}, false, true},
      {"inside the frame", {300, 300}, true, true},
      {"the frame's corner", {100, 200}, true, true},
      {"the far corner", {736, 392}, true, true},
      {"just outside", {736.5, 392}, false, true},
      {"lock button, top-left edge", {736 - 43, 212.5}, true, false},
      {"lock button, bottom-right edge", {736 - 15, 240.5}, true, false},
      {"lock button centre", {736 - 29, 226.5}, true, false},
      {"below the button", {736 - 29, 241}, true, true},
      {"left of the button", {736 - 43.5, 226.5}, true, true},
  };
  for (const auto& r : rows) {
    page.port.pointer = r.pointer;
    AppClock::advance(200);
    EXPECT_EQ(page.model->isHover(), r.hover) << r.name;
    EXPECT_EQ(page.port.ignoreClicks.last(), r.ignore) << r.name;
    EXPECT_FALSE(page.model->controlsVisible()) << r.name << ": controls stay hidden while locked";
    EXPECT_EQ(page.model->hovered(), r.hover) << r.name << ": the lock button shows while hovered";
    EXPECT_EQ(page.model->backgroundColor().alpha(), 0) << r.name;
  }
  page.model->dragStarted();
  EXPECT_EQ(page.port.drags, 0) << "no drag while locked";

  page.port.pointer = QPointF(736 - 29, 226.5);
  AppClock::advance(200);
  page.model->toggleLock();  // the click on the lock button
  EXPECT_FALSE(page.model->isLock());
  EXPECT_EQ(page.port.ignoreClicks.last(), false);
  EXPECT_FALSE(page.model->lockPollRunning());
  const int calls = page.port.ignoreClicks.size();
  AppClock::advance(1000);
  EXPECT_EQ(page.port.ignoreClicks.size(), calls) << "no poll after unlocking";
  EXPECT_TRUE(page.model->isHover()) << "the hover the poll last set stays";
}

TEST(DeskLyricPage, DecodesItsLaunchArgument) {
  EXPECT_EQ(DesktopLyricPageModel::decodeArgs(""), QVariantMap());
  EXPECT_FALSE(DesktopLyricPageModel::decodeArgs("[1,2]"));
  EXPECT_FALSE(DesktopLyricPageModel::decodeArgs("{broken"));
  EXPECT_EQ(DesktopLyricPageModel::decodeArgs(R"({"fontSize":30})")->value("fontSize").toInt(), 30);
}
