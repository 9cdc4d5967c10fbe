// The scrolling lines and round buttons in a window (offscreen): the
// artists' marquee scrolls without end, pauses under the pointer and keeps
// its names clickable; a long title loops without a seam; the title scrolls
// only when it does not fit; a round
// button acts after the double-click interval and not on a double click, and
// so do the player bar's previous and next buttons (play-pause acts at once).

#include <functional>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlPropertyMap>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStyleHints>
#include <QTest>

#include <gtest/gtest.h>

#include "utils/app_clock.h"
#include "widget/common_widget.h"
#include "widget/marquee.h"
#include "widget/view_types.h"
#include "widget/widget_types.h"

namespace {

QQuickItem* findView(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* hit = findView(child, name)) return hit;
  return nullptr;
}

void settleViews() {
  for (int i = 0; i < 10; ++i) {
    QCoreApplication::processEvents();
    QTest::qWait(1);
  }
}

class MarqueeViews : public ::testing::Test {
 protected:
  void SetUp() override {
    registerWidgetTypes();
    AppClock::useManualTime(1'700'000'000'000);
    colors.insert("colors",
                  QVariantMap{{"C1", "#000000"}, {"C3", "#888888"}, {"MD4", "#10000000"}});
  }
  void TearDown() override {
    window.reset();
    engine.reset();
    AppClock::useRealTime();
  }
  QQuickItem* load(const char* qml) {
    engine = std::make_unique<QQmlEngine>();
    engine->rootContext()->setContextProperty("commonWidget", CommonWidget::instance());
    engine->rootContext()->setContextProperty("appRoot", &colors);
    QQmlComponent c(engine.get());
    c.setData(qml, QUrl("qrc:/lirra/tests/Scene.qml"));
    window.reset(qobject_cast<QQuickWindow*>(c.create()));
    EXPECT_TRUE(window) << c.errorString().toStdString();
    if (!window) return nullptr;
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    settleViews();
    return window->contentItem();
  }
  QQmlPropertyMap colors;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(MarqueeViews, TheArtistsScrollEndlesslyPauseUnderThePointerAndStayLinks) {
  QQuickItem* root = load(R"(
    import QtQuick
    import "qrc:/lirra/widget"
    Window {
      width: 400; height: 100
      property int tapped: -1
      Marquee4Artists {
        objectName: "artists"
        y: 40
        widgetWidth: 120
        font.pixelSize: 12
        artists: [{"name": "林一川"}, {"name": "Aria Lane and the Long Name Band"}]
        onArtistTapped: (i) => parent.Window.window.tapped = i
      }
    }
  )");
  ASSERT_TRUE(root);
  QQuickItem* marquee = findView(root, "artists");
  QQuickItem* list = findView(root, "marquee4ArtistsList");
  ASSERT_TRUE(marquee && list);
  EXPECT_DOUBLE_EQ(marquee->width(), 120);
  EXPECT_DOUBLE_EQ(marquee->height(), 22);
  EXPECT_TRUE(marquee->property("running").toBool()) << "it starts after its first frame";

  // It moves 3 a tick.
  AppClock::advance(100);
  QTest::qWait(150);
  EXPECT_NEAR(list->property("contentX").toDouble(), 3, 0.01);

  // Near the end it jumps back by one copy and its gap, to the same picture.
  const double copy = (list->property("contentWidth").toDouble() - 120 * 0.2) / 2;
  const double end = list->property("contentWidth").toDouble() - list->width();
  list->setProperty("contentX", end - 1);
  AppClock::advance(100);
  const double back = list->property("contentX").toDouble();
  EXPECT_LT(back, end - 1 - copy + 30) << "jumped back: " << back << " of " << end;
  EXPECT_GE(back, 0);

  // The pointer over it pauses it; leaving resumes.
  const QPoint inside = marquee->mapToScene(QPointF(20, 11)).toPoint();
  QTest::mouseMove(window.get(), inside);
  settleViews();
  EXPECT_FALSE(marquee->property("running").toBool());
  QTest::mouseMove(window.get(), QPoint(390, 5));
  settleViews();
  EXPECT_TRUE(marquee->property("running").toBool());

  // A name still takes a click while it scrolls (once the last step's
  // 100 ms animation has ended, so that it does not move the list again).
  QTest::qWait(150);
  list->setProperty("contentX", 0);
  settleViews();
  QTest::mouseClick(window.get(), Qt::LeftButton, {},
                    marquee->mapToScene(QPointF(8, 11)).toPoint());
  settleViews();
  EXPECT_EQ(window->property("tapped").toInt(), 0);
}

// A long title loops without a seam: its gap is 0.2 of the room it is shown
// in, and near the end it jumps back by exactly one copy of the text and its
// gap, so the picture stays the same; also after its room changes.
TEST_F(MarqueeViews, ATitleLoopsWithoutASeam) {
  QQuickItem* root = load(R"(
    import QtQuick
    import "qrc:/lirra/widget"
    Window {
      width: 400; height: 100
      Marquee {
        objectName: "title"
        y: 40
        width: 200; height: 22
        font.pixelSize: 14
        text: "A Very Long Song Title That Never Fits In The Player Bar"
      }
    }
  )");
  ASSERT_TRUE(root);
  QQuickItem* marquee = findView(root, "title");
  QQuickItem* list = findView(root, "marqueeList");
  QQuickItem* gap = findView(root, "marqueeGap");
  ASSERT_TRUE(marquee && list && gap);
  ASSERT_TRUE(marquee->property("running").toBool());
  for (const double room : {200.0, 260.0}) {
    SCOPED_TRACE(room);
    marquee->setWidth(room);
    settleViews();
    EXPECT_DOUBLE_EQ(gap->width(), room * 0.2);
    const double contentWidth = list->property("contentWidth").toDouble();
    const double copy = (contentWidth - gap->width()) / 2;  // one text
    const double end = contentWidth - room;
    for (const double before : {end - 1, end - 3, end}) {
      // Set and ticked at once, before a running step's animation moves it.
      list->setProperty("contentX", before);
      AppClock::advance(100);
      // The jump is immediate; the 100 ms step animates from there.
      const double after = list->property("contentX").toDouble();
      EXPECT_NEAR(after, before - (copy + gap->width()), 0.5) << "from " << before << " of " << end;
      EXPECT_GE(after, 0) << "never into the blank before the text";
    }
  }
}

// The play page's artist line stays within its width: the name that reaches
// the end is cut with an ellipsis, the names after it are not drawn, and the
// names before it stay links.
TEST_F(MarqueeViews, TheArtistLineIsCutAtItsWidth) {
  QQuickItem* root = load(R"(
    import QtQuick
    import "qrc:/lirra/widget"
    Window {
      width: 400; height: 100
      property int tapped: -1
      ArtistLinks {
        objectName: "line"
        y: 40
        width: 150
        font.pixelSize: 12
        artists: [{"name": "林一川"}, {"name": "Aria Lane and the Long Name Band"}, {"name": "陈"}]
        onArtistTapped: (i) => parent.Window.window.tapped = i
      }
    }
  )");
  ASSERT_TRUE(root);
  QQuickItem* line = findView(root, "line");
  ASSERT_TRUE(line);
  std::vector<QQuickItem*> names;
  std::function<void(QQuickItem*)> collectNames = [&](QQuickItem* item) {
    if (item->objectName() == "artistName") names.push_back(item);
    for (QQuickItem* child : item->childItems()) collectNames(child);
  };
  collectNames(line);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_FALSE(names[0]->property("truncated").toBool());
  EXPECT_TRUE(names[1]->property("truncated").toBool()) << "the long name ends in an ellipsis";
  const QPointF end = names[1]->mapToItem(line, QPointF(names[1]->width(), 0));
  EXPECT_LE(end.x(), 150.5) << "within the line";
  EXPECT_GT(end.x(), 140) << "using the room it has";
  EXPECT_FALSE(names[2]->isVisible()) << "after the cut nothing is drawn";
  QTest::mouseClick(window.get(), Qt::LeftButton, {},
                    names[0]->mapToScene(QPointF(4, 6)).toPoint());
  settleViews();
  EXPECT_EQ(window->property("tapped").toInt(), 0);
}

TEST_F(MarqueeViews, ATitleScrollsOnlyWhenItDoesNotFit) {
  QQuickItem* root = load(R"(
    import QtQuick
    import "qrc:/lirra/widget"
    Window {
      width: 400; height: 100
      MarqueeText { objectName: "short"; width: 300; text: "晴天"; font.pixelSize: 14 }
      MarqueeText { objectName: "long"; y: 40; width: 60; text: "一首名字很长很长的歌"; font.pixelSize: 14 }
    }
  )");
  ASSERT_TRUE(root);
  EXPECT_FALSE(findView(root, "short")->property("scrolls").toBool());
  EXPECT_TRUE(findView(root, "long")->property("scrolls").toBool());
  EXPECT_DOUBLE_EQ(findView(root, "long")->height(), 22);
}

TEST_F(MarqueeViews, ARoundButtonActsAfterTheDoubleClickWaitAndNotOnADoubleClick) {
  QQuickItem* root = load(R"(
    import QtQuick
    import "qrc:/lirra/widget"
    Window {
      width: 200; height: 200
      property int taps: 0
      CircleBtn { objectName: "btn"; x: 50; y: 50; size: 40; onTapped: parent.Window.window.taps++ }
    }
  )");
  ASSERT_TRUE(root);
  QQuickItem* btn = findView(root, "btn");
  ASSERT_TRUE(btn);
  const QPoint at = btn->mapToScene(QPointF(20, 20)).toPoint();
  const int wait = QGuiApplication::styleHints()->mouseDoubleClickInterval();
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, at);
  settleViews();
  EXPECT_EQ(window->property("taps").toInt(), 0) << "not before the double-click interval";
  QTest::qWait(wait + 50);
  EXPECT_EQ(window->property("taps").toInt(), 1);

  QTest::mouseDClick(window.get(), Qt::LeftButton, {}, at);
  QTest::qWait(wait + 50);
  EXPECT_EQ(window->property("taps").toInt(), 1) << "a double click does nothing";
}

// Previous and next are round buttons: a click acts once the double-click
// interval has passed, a double click does nothing. Play-pause is a plain
// tap target: it acts at once, on each click.
TEST_F(MarqueeViews, PreviousAndNextWaitOutTheDoubleClickIntervalPlayPauseActsAtOnce) {
  registerViewTypes();
  QStyleHints* hints = QGuiApplication::styleHints();
  const int platformWait = hints->mouseDoubleClickInterval();
  hints->setMouseDoubleClickInterval(150);
  QQuickItem* root = load(R"(
    import QtQuick
    import "qrc:/lirra/home/player_bar"
    Window {
      width: 300; height: 120
      property alias bar: fakeBar
      QtObject {
        id: fakeBar
        property bool playing: false
        property int previousCalls: 0
        property int nextCalls: 0
        property int toggleCalls: 0
        function previous() { previousCalls++ }
        function next() { nextCalls++ }
        function togglePlay() { toggleCalls++ }
      }
      PlayerControl {
        x: 60; y: 60
        pal: ({"PN": "#333333", "MD4": "#10000000", "C3": "#888888", "PLAYPAUSE_BK": "#EEEEEE"})
        bar: fakeBar
      }
    }
  )");
  ASSERT_TRUE(root);
  QObject* bar = window->property("bar").value<QObject*>();
  ASSERT_TRUE(bar);
  const auto centre = [&](const char* name) {
    QQuickItem* it = findView(root, name);
    EXPECT_TRUE(it) << name;
    return it ? it->mapToScene(QPointF(it->width() / 2, it->height() / 2)).toPoint() : QPoint();
  };
  const int wait = hints->mouseDoubleClickInterval();
  struct Case {
    const char* button;
    const char* count;
  };
  for (const Case& c : {Case{"previousButton", "previousCalls"}, Case{"nextButton", "nextCalls"}}) {
    SCOPED_TRACE(c.button);
    const QPoint at = centre(c.button);
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, at);
    settleViews();
    EXPECT_EQ(bar->property(c.count).toInt(), 0) << "not before the double-click interval";
    QTest::qWait(wait + 50);
    EXPECT_EQ(bar->property(c.count).toInt(), 1);
    QTest::mouseDClick(window.get(), Qt::LeftButton, {}, at);
    QTest::qWait(wait + 50);
    EXPECT_EQ(bar->property(c.count).toInt(), 1) << "a double click does nothing";
  }
  const QPoint playPause = centre("playPauseButton");
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, playPause);
  settleViews();
  EXPECT_EQ(bar->property("toggleCalls").toInt(), 1) << "play-pause acts at once";
  EXPECT_EQ(bar->property("previousCalls").toInt(), 1);
  EXPECT_EQ(bar->property("nextCalls").toInt(), 1);
  hints->setMouseDoubleClickInterval(platformWait);
}

}  // namespace
