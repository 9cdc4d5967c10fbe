// The song views in a window (offscreen): every view loads without QML
// warnings; the queue drawer, its "more" flyout and the sub-menu react to the
// pointer and the keyboard as the models say; rows keep their place when
// their list changes; a closed flyout gives the focus back; the discover
// cards' play buttons play once and open nothing.

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlPropertyMap>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "home/home_view_types.h"
#include "models/playback/play_list_model.h"
#include "models/playlist/my_playlist_source.h"
#include "models/provider_store.h"
#include "pages/detail/base_playlist_page.h"
#include "utils/app_clock.h"
#include "widget/common_widget.h"
#include "widget/disable_acrylic.h"
#include "widget/flyout/flyout_placement.h"
#include "widget/loader.h"
#include "widget/song_item/song_rows_model.h"
#include "widget/widget_types.h"

namespace {

// Points at the running fixture's warning list while a test runs; it is null otherwise, so
// messages outside a test are dropped.
QStringList* gWarnings = nullptr;

// Keeps warnings, criticals and fatals whose text contains "qrc:", which covers the scenes built
// by load (their URL is under qrc:) and the resource QML they import. It does not forward messages
// to the previous handler.
void collect(QtMsgType type, const QMessageLogContext&, const QString& m) {
  if (gWarnings && type != QtDebugMsg && type != QtInfoMsg && m.contains("qrc:"))
    gWarnings->append(m);
}

// Each round handles pending events and waits 1 ms. Animations driven by real time advance at
// least `rounds` ms, e.g. 30 rounds for the drawer's slide-in.
void settleFor(int rounds = 10) {
  for (int i = 0; i < rounds; ++i) {
    QCoreApplication::processEvents();
    QTest::qWait(1);
  }
}

// Searches the visual tree (delegates and overlay layers are not always
// QObject children of their view).
QQuickItem* find(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name) return root;
  // Depth-first, parent before children; the first match wins and a null root gives null.
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* hit = find(child, name)) return hit;
  return nullptr;
}

// The item's centre in scene coordinates, rounded to whole pixels for QTest's mouse calls.
QPoint centre(QQuickItem* item) {
  return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// Each test gets a fake player that records play positions in `plays`, a queue holding list 7 with
// songs 1 to 3, a frozen clock, and a handler that collects QML warnings.
class SongViews : public ::testing::Test {
 protected:
  void SetUp() override {
    registerAllViewTypes();
    registerWidgetTypes();
    // The clock stands still at this value until a test calls AppClock::advance. Delays such as
    // the 100 ms hover and the 1200 ms scrollbar are then stepped exactly, whatever real time
    // passes.
    AppClock::useManualTime(1'700'000'000'000);
    gWarnings = &warnings;
    // The previous handler is kept so TearDown can restore it.
    previous = qInstallMessageHandler(collect);
    PlayQueue::PlayerHooks hooks;
    hooks.stop = []() -> QCoro::Task<> { co_return; };
    // Stands in for the player: it records pos, makes the list current, sets its playPos and
    // notifies with true. Tests count `plays` to know how many times a gesture played.
    hooks.play = [this](const SongListPtr& list, int pos) {
      plays.push_back(pos);
      queue.setCurrentList(list);
      list->playPos = pos;
      queue.notifyCurrentSongChange(true);
    };
    queue.setPlayerHooks(std::move(hooks));
    // Views read the queue through Store::playListModel. TearDown clears it before `queue` is
    // destroyed.
    Store::playListModel = &queue;
    // Three songs with ids 1 to 3 and distinct artist and album ids. The drawer shows them as
    // drawerRow_0 to drawerRow_2.
    auto list = std::make_shared<SongList>(7, QStringLiteral("list"));
    for (int i = 1; i <= 3; ++i) {
      auto s = std::make_shared<Song>();
      s->id = i;
      s->name = QStringLiteral("歌曲 %1").arg(i);
      s->artist = QStringLiteral("歌手");
      s->artistId = i;
      s->albumId = 10 + i;
      list->songs->append(s);
    }
    queue.setCurrentList(list);
    queue.notifyCurrentSongChange(false);
  }
  void TearDown() override {
    // The window, with the QML objects the engine created for it, goes before the engine.
    window.reset();
    engine.reset();
    Store::playListModel = nullptr;
    AppClock::useRealTime();
    qInstallMessageHandler(previous);
    gWarnings = nullptr;
  }

  // prepare: sets the context properties the scene reads.
  QQuickItem* load(const QString& qml, const std::function<void(QQmlContext*)>& prepare = {}) {
    // A fresh engine per call. The two context properties below are set before `prepare`, so a
    // test may override them.
    engine = std::make_unique<QQmlEngine>();
    // As the home frame publishes it: the pictures' source rule.
    engine->rootContext()->setContextProperty("commonWidget", CommonWidget::instance());
    // The theme colours the shared views read (the no-data view's text).
    rootColors.insert("colors", QVariantMap{{"C3", "#888888"}});
    engine->rootContext()->setContextProperty("appRoot", &rootColors);
    if (prepare) prepare(engine->rootContext());
    QQmlComponent c(engine.get());
    // The qrc: URL lets the collect filter catch warnings raised by the scene itself.
    c.setData(qml.toUtf8(), QUrl("qrc:/lirra/tests/Scene.qml"));
    QObject* obj = c.create();
    // EXPECT rather than ASSERT so the function can still return null; every caller asserts on the
    // result.
    EXPECT_TRUE(obj) << c.errorString().toStdString();
    window.reset(qobject_cast<QQuickWindow*>(obj));
    // Also null when the root object isn't a Window.
    if (!window) return nullptr;
    window->show();
    // Items need their geometry before QTest mouse positions mean anything.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    settleFor();
    return window->contentItem();
  }

  QQuickItem* inWindow(const QString& name) const {
    QQuickItem* top = window->contentItem();
    while (top->parentItem()) top = top->parentItem();
    // Searches from the topmost item, so overlay layers such as flyouts and sub-menus, which may
    // not sit under contentItem, are found too.
    return find(top, name);
  }

  PlayListModel queue;
  std::vector<int> plays;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
  QQmlPropertyMap rootColors;
  QStringList warnings;
  QtMessageHandler previous = nullptr;
};

}  // namespace

// Every view is created once in one window, and any qrc warning fails the test. The empty grid
// (height 300, topOffset 100) shows its no-data view 300 - 100 = 200 high.
TEST_F(SongViews, EveryViewLoadsWithoutWarnings) {
  QQuickItem* root = load(R"(
    import QtQuick
    import "qrc:/lirra/widget/song_item"
    import "qrc:/lirra/widget/flyout"
    import "qrc:/lirra/home/playing_drawer"
    import "qrc:/lirra/route"
    Window {
      width: 1046; height: 670
      SongListView { objectName: "songs"; width: 738; height: 300 }
      MiniSongWidget { y: 300; width: 300; nameFix: "n"; artistFix: "a"; vip: true }
      FavPlaylistWidget { x: 320; y: 300 }
      BuilderSonglistGrid { objectName: "emptyGrid"; y: 360; width: 800; height: 300; topOffset: 100 }
      BubbleWidget { x: 700; y: 300; backgroundColor: "#333"; Text { text: "hint" } }
      PlayingPlaylistDrawer { objectName: "drawer"; open: true }
      FadeRoute { width: 100; height: 100; Rectangle { anchors.fill: parent } }
      PushRoute { width: 100; height: 100; Rectangle { anchors.fill: parent } }
    }
  )");
  ASSERT_TRUE(root);
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
  // A grid without lists: the no-data view over the body below its offset.
  QQuickItem* empty = find(find(root, "emptyGrid"), "songListGridEmpty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->isVisible());
  EXPECT_DOUBLE_EQ(empty->height(), 200);
}

TEST_F(SongViews, TheDrawerPlaysARowAndItsMoreMenuOpensTheSubMenuAfterAHover) {
  QQuickItem* root = load(R"(
    import QtQuick
    import "qrc:/lirra/home/playing_drawer"
    Window {
      width: 1046; height: 670
      PlayingPlaylistDrawer { objectName: "drawer"; open: true }
    }
  )");
  ASSERT_TRUE(root);
  // The drawer's slide-in runs on real time; 30 rounds give it at least 30 ms.
  settleFor(30);  // the panel slides in
  QQuickItem* row = find(root, "drawerRow_2");
  ASSERT_TRUE(row);
  // The default queue has three songs, so drawerRow_2 is the last row, and the hook must record
  // index 2.
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre(row));
  settleFor();
  ASSERT_EQ(plays.size(), 1u);
  EXPECT_EQ(plays[0], 2) << "the row's real index plays";

  // The "more" of row 1: a flyout with the five entries.
  QQuickItem* row1 = find(root, "drawerRow_1");
  ASSERT_TRUE(row1);
  QQuickItem* more = find(row1, "popMore");
  ASSERT_TRUE(more);
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre(more));
  settleFor();
  QQuickItem* page = inWindow("flyoutPage");
  ASSERT_TRUE(page);
  QQuickItem* content = find(page, "flyoutContent");
  ASSERT_TRUE(content);
  // The content's right edge is at or left of the click point; the 1 px allows for centre()'s
  // rounding.
  EXPECT_LE(content->x() + content->width(), centre(more).x() + 1)
      << "the menu lies left of the anchor point";
  ASSERT_TRUE(find(page, "menuRow_delete")) << "the drawer's rows may delete";

  // Resting on "添加到歌单" for 100 ms opens the sub-menu beside it.
  QQuickItem* addTo = find(page, "menuRow_addTo");
  ASSERT_TRUE(addTo);
  QTest::mouseMove(window.get(), centre(addTo));
  settleFor();
  // With the manual clock, only advance counts as hover time: 99 ms is short of the delay, and the
  // next 1 ms reaches 100.
  AppClock::advance(99);
  settleFor();
  EXPECT_FALSE(inWindow("subMenuLayer")) << "not before 100 ms";
  AppClock::advance(1);
  settleFor();
  QQuickItem* sub = inWindow("subMenu");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(find(sub, "menuRow_create"));
  EXPECT_TRUE(find(sub, "menuRow_fav"));
  const QPointF rowAt = addTo->mapToScene({0, 0});
  // The expected spot comes from the same placement functions the views use, fed with the row's
  // scene rectangle, the window size and the sub-menu size.
  const QPointF expected = flyout::subMenuPosition(
      window->size(), sub->size(),
      flyout::subMenuParentRect(QRectF(rowAt, QSizeF(addTo->width(), addTo->height()))));
  EXPECT_EQ(sub->mapToScene({0, 0}), expected) << "beside its row, as the placement says";

  // Escape closes the flyout with its sub-menu.
  QTest::keyClick(window.get(), Qt::Key_Escape);
  settleFor();
  EXPECT_FALSE(inWindow("flyoutPage"));
  EXPECT_FALSE(inWindow("subMenuLayer"));

  // A press outside closes it too; "删除歌曲" deletes row 1 from the queue.
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre(more));
  // Reopened by the same "more" button. The press at (20, 20) lies outside the menu, which sits
  // near the right of row 1's "more".
  settleFor();
  ASSERT_TRUE(inWindow("flyoutPage"));
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(20, 20));
  settleFor();
  EXPECT_FALSE(inWindow("flyoutPage"));
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre(more));
  settleFor();
  QQuickItem* del = inWindow("menuRow_delete");
  ASSERT_TRUE(del);
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre(del));
  // Twenty rounds for the menu to close and the queue to drop row 1, taking it from 3 songs to 2.
  settleFor(20);
  EXPECT_EQ(queue.currentList()->songs->size(), 2);
  EXPECT_FALSE(inWindow("flyoutPage")) << "the entry closed the menu";
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

namespace {

SongListPtr numbered(qint64 listId, int from, int count) {
  auto list = std::make_shared<SongList>(listId, QStringLiteral("list %1").arg(listId));
  // Song ids run from `from` to from + count - 1, e.g. numbered(20, 41, 20) gives ids 41 to 60.
  for (int i = from; i < from + count; ++i) {
    auto s = std::make_shared<Song>();
    s->id = i;
    s->name = QStringLiteral("歌曲 %1").arg(i);
    s->artist = QStringLiteral("歌手");
    list->songs->append(s);
  }
  return list;
}

// The delegate of a list view that shows row `row` (delegates are not
// always children in row order).
QQuickItem* rowItem(QQuickItem* root, const QString& prefix, int row) {
  // Matches by objectName, e.g. "songRow_25". It gives null when no delegate exists for that row.
  return find(root, prefix + QString::number(row));
}

// A long menu scrolls its rows clamped at both ends (no bounce), with the
// thin scrollbar that shows while it scrolls and goes 1200 ms after.
TEST_F(SongViews, ALongMenuScrollsClampedWithAThinScrollbarWhileScrolling) {
  // 30 entries under maxHeight 200 give a menu taller than its view. Each flick is followed in 5
  // ms steps, at most 200 of them, while it moves, recording the lowest and highest contentY
  // reached.
  QQuickItem* root = load(R"(
    import QtQuick
    import "qrc:/lirra/widget/flyout"
    Window {
      width: 400; height: 400
      MenuCustom {
        objectName: "menu"
        maxHeight: 200
        entries: {
          var e = []
          for (var i = 0; i < 30; ++i)
            e.push({"key": "k" + i, "text": "行 " + i, "icon": "playbar/playbar_play.svg", "disabled": false, "subMenu": false})
          return e
        }
      }
    }
  )");
  ASSERT_TRUE(root);
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
  QQuickItem* flick = find(root, "menuFlick");
  QQuickItem* bar = find(root, "fluentScrollBar");
  QQuickItem* thumb = find(root, "fluentScrollThumb");
  ASSERT_TRUE(flick && bar && thumb);
  EXPECT_DOUBLE_EQ(bar->width(), 3);
  EXPECT_DOUBLE_EQ(thumb->property("radius").toDouble(), 1.5);
  EXPECT_GE(thumb->height(), 18);
  EXPECT_FALSE(bar->property("shown").toBool()) << "hidden at rest";

  // The largest contentY allowed; positive because 30 rows don't fit in 200.
  const double end = flick->property("contentHeight").toDouble() - flick->height();
  ASSERT_GT(end, 0);
  // A hard flick down and one up never pass the ends.
  double lowest = 0, highest = 0;
  // One flick per sign of velocity, so both ends are tried.
  for (double velocity : {-8000.0, 8000.0}) {
    QMetaObject::invokeMethod(flick, "flick", Q_ARG(qreal, 0), Q_ARG(qreal, velocity));
    // The scrollbar must be shown at every step of the motion, not just at its start.
    for (int i = 0; i < 200 && flick->property("moving").toBool(); ++i) {
      const double y = flick->property("contentY").toDouble();
      lowest = std::min(lowest, y);
      highest = std::max(highest, y);
      EXPECT_TRUE(bar->property("shown").toBool()) << "shown while scrolling";
      QTest::qWait(5);
    }
  }
  EXPECT_GE(lowest, 0) << "no bounce past the top";
  EXPECT_LE(highest, end + 0.5) << "no bounce past the end";
  // Reaching the end proves the flick really ran, so the no-bounce checks above aren't passing
  // vacuously.
  EXPECT_NEAR(highest, end, 0.5) << "the flick reached the end";

  // Shown after the scrolling stopped, gone 1200 ms later.
  settleFor();
  EXPECT_TRUE(bar->property("shown").toBool());
  // Checked right after advance with no event processing in between, so hiding follows the clock
  // step directly: still shown at 1199 ms, hidden at 1200.
  AppClock::advance(1199);
  EXPECT_TRUE(bar->property("shown").toBool());
  AppClock::advance(1);
  EXPECT_FALSE(bar->property("shown").toBool());
  // A step of the wheel (or any move) shows it again.
  flick->setProperty("contentY", 10);
  // Setting contentY directly counts as a move and shows the bar again.
  EXPECT_TRUE(bar->property("shown").toBool());
}

TEST(DisableAcrylicMarker, TheNearestEnclosingMarkerAndItsChanges) {
  // The tree is top, then outer marker, middle, inner marker, leaf, with beside directly under
  // top. of() gives the nearest marker strictly above its argument.
  QQuickItem top;
  DisableAcrylic outer(&top);
  QQuickItem middle(&outer);
  DisableAcrylic inner(&middle);
  QQuickItem leaf(&inner);
  QQuickItem beside(&top);
  EXPECT_EQ(DisableAcrylic::of(&leaf), &inner);
  EXPECT_EQ(DisableAcrylic::of(&middle), &outer);
  EXPECT_EQ(DisableAcrylic::of(&inner), &outer) << "a marker asks above itself";
  EXPECT_EQ(DisableAcrylic::of(&beside), nullptr);
  EXPECT_EQ(DisableAcrylic::of(nullptr), nullptr);
  QSignalSpy changed(&inner, &DisableAcrylic::changed);
  // The second call changes nothing and emits nothing, hence a count of 1.
  inner.setSubMenu(true);
  inner.setSubMenu(true);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_TRUE(DisableAcrylic::of(&leaf)->subMenu());
}

}  // namespace

// A menu inside a DisableAcrylic marker tells its sub-menu rows so; the
// sub-menu such a row opens has a marker of its own (with the sub-menu flag)
// between it and the outer one. Outside any marker the sub-menu has none.
TEST_F(SongViews, ASubMenuOpenedInsideADisableAcrylicMarkerIsWrappedInOneOfItsOwn) {
  // The same flyout is opened once under the marker and once under a plain item, both anchored at
  // x 600. The sub-menu must get its own flagged marker below the outer one only in the first
  // case.
  QQuickItem* root = load(R"(
    import QtQuick
    import Lirra.Widgets 1.0
    import "qrc:/lirra/widget/flyout"
    Window {
      width: 800; height: 500
      Component {
        id: flyout
        Flyout {
          id: page
          content: MenuCustom {
            flyoutPage: page
            entries: [
              {"key": "addTo", "text": "添加到歌单", "icon": "playbar/playbar_play.svg", "disabled": false, "subMenu": true},
              {"key": "share", "text": "分享", "icon": "playbar/playbar_play.svg", "disabled": false, "subMenu": false}
            ]
            subMenuFor: function(key) { return key === "addTo" ? sub : null }
          }
          Component {
            id: sub
            SubMenuLayer {
              entries: [{"key": "fav", "text": "我喜欢的音乐", "icon": "playbar/playbar_play.svg", "disabled": false, "subMenu": false}]
            }
          }
        }
      }
      DisableAcrylic { id: marked; objectName: "outerMarker"; anchors.fill: parent }
      Item { id: plain; anchors.fill: parent }
      function openIn(marker) {
        return flyout.createObject(marker ? marked : plain, { anchorRect: Qt.rect(600, 100, 50, 50) })
      }
    }
  )");
  ASSERT_TRUE(root);
  auto* outer = qobject_cast<DisableAcrylic*>(inWindow("outerMarker"));
  ASSERT_TRUE(outer);
  for (bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "inside a marker" : "outside any marker");
    QVariant made;
    // openIn takes a QVariant and returns the created Flyout, which the cast below turns back into
    // an item.
    ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), "openIn", Q_RETURN_ARG(QVariant, made),
                                          Q_ARG(QVariant, marked)));
    auto* page = qvariant_cast<QQuickItem*>(made);
    ASSERT_TRUE(page);
    settleFor();
    QQuickItem* addTo = find(page, "menuRow_addTo");
    ASSERT_TRUE(addTo);
    // Only rows that open a sub-menu learn whether they sit inside a marker; "share" stays false
    // even when marked.
    EXPECT_EQ(addTo->property("inDisableAcrylic").toBool(), marked);
    EXPECT_FALSE(find(page, "menuRow_share")->property("inDisableAcrylic").toBool())
        << "only sub-menu rows are told";
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre(addTo));  // opens at once
    // A click opens the sub-menu at once, unlike the 100 ms hover path.
    settleFor();
    QQuickItem* sub = find(page, "subMenu");
    ASSERT_TRUE(sub);
    DisableAcrylic* nearest = DisableAcrylic::of(sub);
    if (marked) {
      ASSERT_TRUE(nearest);
      EXPECT_NE(nearest, outer) << "a marker of the sub-menu's own";
      EXPECT_TRUE(nearest->subMenu());
      // The sub-menu's own marker sits directly under the outer one.
      EXPECT_EQ(DisableAcrylic::of(nearest), outer);
      const QPointF at = sub->mapToScene({0, 0});
      // A marker doesn't change where the sub-menu is placed.
      EXPECT_GT(at.x(), 0) << "placed beside its row, as without a marker";
    } else {
      EXPECT_EQ(nearest, nullptr);
    }
    // The pointer over another row of the menu closes the sub-menu, and its
    // marker with it.
    QTest::mouseMove(window.get(), centre(addTo));
    settleFor();
    // The pointer first rests on "addTo", then enters "share"; entering another row is what closes
    // the sub-menu.
    QTest::mouseMove(window.get(), centre(find(page, "menuRow_share")));
    settleFor();
    EXPECT_FALSE(find(page, "subMenu"));
    EXPECT_FALSE(find(page, "subMenuMarker")) << "the marker goes with its sub-menu";
    // Closing the flyout leaves the window clean for the unmarked run.
    QTest::keyClick(window.get(), Qt::Key_Escape);
    settleFor();
    EXPECT_FALSE(inWindow("flyoutPage"));
  }
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

TEST_F(SongViews, SongRowsKeepTheirPlaceWhenTheQueueChangesOrAPageIsAdded) {
  SongListPtr list = numbered(20, 1, 40);
  // 40 songs in list 20, passed to the view as a QVariant context property.
  QQuickItem* root =
      load(R"(
    import QtQuick
    import "qrc:/lirra/widget/song_item"
    Window {
      width: 800; height: 400
      SongListView { objectName: "songs"; anchors.fill: parent; songList: testList }
    }
  )",
           [&](QQmlContext* c) { c->setContextProperty("testList", QVariant::fromValue(list)); });
  ASSERT_TRUE(root);
  auto* view = find(root, "songs");
  ASSERT_TRUE(view);
  // The ASSERT below only needs the view to keep more than 1000 of the requested 1200.
  view->setProperty("contentY", 1200);
  settleFor();
  const qreal at = view->property("contentY").toReal();
  ASSERT_GT(at, 1000);

  // A double click on a row further down plays the list: the queue
  // notifies and the rows follow it.
  QQuickItem* row = nullptr;
  // The first created, visible row among 20 to 39 whose centre lies strictly inside the view; rows
  // off screen can't take the click.
  for (int i = 20; i < 40 && !row; ++i)
    if (QQuickItem* r = rowItem(root, "songRow_", i); r && r->isVisible()) {
      const QPointF p = r->mapToItem(view, QPointF(r->width() / 2, r->height() / 2));
      if (p.y() > 0 && p.y() < view->height()) row = r;
    }
  ASSERT_TRUE(row);
  QTest::mouseDClick(window.get(), Qt::LeftButton, {}, centre(row));
  settleFor();
  ASSERT_EQ(plays.size(), 1u);
  // Exact equality: the double click and the queue change it triggers must not move the view at
  // all.
  EXPECT_EQ(view->property("contentY").toReal(), at) << "the double click kept the place";

  // A next page appended to the list.
  auto* rows = qobject_cast<SongRowsModel*>(view->property("rows").value<QObject*>());
  ASSERT_TRUE(rows);
  QSignalSpy resets(rows, &QAbstractItemModel::modelReset);
  QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted);
  // Songs 41 to 60 are appended to the same list the view shows. refresh must report them as one
  // insertion of rows 40 to 59 (signal arguments 1 and 2 are first and last) and never as a reset.
  list->songs->append(*numbered(20, 41, 20)->songs);
  rows->refresh();
  settleFor();
  EXPECT_EQ(rows->rowCount(), 60);
  EXPECT_EQ(resets.count(), 0);
  ASSERT_EQ(inserted.count(), 1);
  EXPECT_EQ(inserted[0][1].toInt(), 40);
  EXPECT_EQ(inserted[0][2].toInt(), 59);
  EXPECT_EQ(view->property("contentY").toReal(), at) << "the added page kept the place";
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

TEST_F(SongViews, TheDrawerInTheStreamPlaysTheDoubleClickedRowOnceAndKeepsItsPlace) {
  // A recommendation stream (id -2, flagged) playing at position 5. The drawer shows it from the
  // playing song, so row i stands for position 5 + i, and row 2 plays 7.
  SongListPtr stream = numbered(-2, 1, 40);
  stream->isRecommendStream = true;
  queue.setCurrentList(stream);
  stream->playPos = 5;
  queue.notifyCurrentSongChange(false);
  QQuickItem* root = load(R"(
    import QtQuick
    import "qrc:/lirra/home/playing_drawer"
    Window {
      width: 1046; height: 670
      PlayingPlaylistDrawer { objectName: "drawer"; open: true }
    }
  )");
  ASSERT_TRUE(root);
  settleFor(30);  // the panel slides in
  QQuickItem* row = find(root, "drawerRow_2");
  ASSERT_TRUE(row);
  QTest::mouseDClick(window.get(), Qt::LeftButton, {}, centre(row));
  settleFor();
  // A double click also delivers two single clicks, yet only one play may result.
  ASSERT_EQ(plays.size(), 1u) << "one play for the double click";
  EXPECT_EQ(plays[0], 7) << "row 2 at position 5";

  // A click on a row further down: the rows before the playing song leave,
  // the view stays where it was.
  auto* list = find(root, "drawerRows");
  ASSERT_TRUE(list);
  // The ASSERT below only relies on the scroll to 600 not leaving the view at the top.
  list->setProperty("contentY", 600);
  settleFor();
  const qreal at = list->property("contentY").toReal();
  QQuickItem* lower = nullptr;
  // Rows 12 to 29 are searched for the first created, visible row whose centre lies inside the
  // list.
  for (int i = 12; i < 30 && !lower; ++i)
    if (QQuickItem* r = rowItem(root, "drawerRow_", i); r && r->isVisible()) {
      const QPointF p = r->mapToItem(list, QPointF(r->width() / 2, r->height() / 2));
      if (p.y() > 0 && p.y() < list->height()) lower = r;
    }
  ASSERT_TRUE(lower);
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre(lower));
  settleFor();
  ASSERT_EQ(plays.size(), 2u);
  // Playing a lower row removes the rows before it, which shrinks contentY. More than half of the
  // earlier value means the view wasn't sent back to the top.
  EXPECT_GT(list->property("contentY").toReal(), at / 2) << "not back at the top";
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

TEST_F(SongViews, TheKeyboardFocusComesBackWhenAFlyoutCloses) {
  // A focused FocusScope counts Space presses around the drawer. After each way of closing the
  // flyout, Space must reach that scope again.
  QQuickItem* root = load(R"(
    import QtQuick
    import "qrc:/lirra/home/playing_drawer"
    Window {
      width: 1046; height: 670
      FocusScope {
        objectName: "main"
        property int spaces: 0
        anchors.fill: parent
        focus: true
        Keys.onPressed: (event) => { if (event.key === Qt.Key_Space) { ++spaces; event.accepted = true } }
        PlayingPlaylistDrawer { open: true }
      }
    }
  )");
  ASSERT_TRUE(root);
  settleFor(30);
  QQuickItem* main = find(root, "main");
  ASSERT_TRUE(main);
  // The window must be active for keyboard events to arrive.
  window->requestActivate();
  settleFor();
  QTest::keyClick(window.get(), Qt::Key_Space);
  settleFor();
  ASSERT_EQ(main->property("spaces").toInt(), 1);

  QQuickItem* more = find(find(root, "drawerRow_1"), "popMore");
  ASSERT_TRUE(more);
  // Closed by Escape, by a press outside, and by one of its entries.
  for (const char* how : {"escape", "outside", "entry"}) {
    SCOPED_TRACE(how);
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre(more));
    settleFor();
    ASSERT_TRUE(inWindow("flyoutPage"));
    if (QLatin1String(how) == QLatin1String("escape")) {
      QTest::keyClick(window.get(), Qt::Key_Escape);
    } else if (QLatin1String(how) == QLatin1String("outside")) {
      QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(20, 20));
    } else {
      // "menuRow_nextPlay" stands for an entry that acts and closes the menu.
      QQuickItem* next = inWindow("menuRow_nextPlay");
      ASSERT_TRUE(next);
      QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre(next));
    }
    settleFor();
    ASSERT_FALSE(inWindow("flyoutPage"));
    // Read after the close so only the Space below is counted.
    const int before = main->property("spaces").toInt();
    QTest::keyClick(window.get(), Qt::Key_Space);
    settleFor();
    EXPECT_EQ(main->property("spaces").toInt(), before + 1) << "space reaches the main page again";
  }
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

TEST_F(SongViews, ADiscoverCardsPlayButtonPlaysOnceAndOpensNothing) {
  // The disc blocks read innerSize.innerWidth from their context; it is given as 1000.
  QQmlPropertyMap innerSize;
  innerSize.insert("innerWidth", 1000);
  // Both blocks share one fake whose openItem and playItem only count calls, so a play and an open
  // can be told apart.
  QQuickItem* root = load(R"(
    import QtQuick
    import "qrc:/lirra/pages/disc"
    Window {
      width: 1046; height: 670
      QtObject {
        id: fake
        objectName: "fakeBlock"
        property bool drawn: true
        property real bottomMargin: 10
        property var items: [{ name: "a", pic: "", playNum: "1", title: "t", color: "#05E8B2", albumPic: "" },
                             { name: "b", pic: "", playNum: "2", title: "u", color: "#05E8B2", albumPic: "" }]
        property int hoveredCard: -1
        property real itemWidth: 200
        property real itemHeight: 260
        property bool hoverPlay: false
        property bool rowHover: false
        property real gap: 20
        property string name: "歌单"
        property int opens: 0
        property int plays: 0
        function setInnerWidth(w) {}
        function setRowAttached(b) {}
        function openTitle() {}
        function clickArrow(right) {}
        function openItem(i) { ++opens }
        function playItem(i) { ++plays }
      }
      Column {
        DiscSongListBlock { width: 1000; block: fake }
        DiscAISongListBlock { width: 1000; block: fake }
      }
    }
  )",
                          [&](QQmlContext* c) {
                            c->setContextProperty("innerSize", &innerSize);
                            c->setContextProperty("commonWidget", CommonWidget::instance());
                          });
  ASSERT_TRUE(root);
  QObject* fake = nullptr;
  // The fake is a QtObject, not an item, so the tree search can't reach it; findChildren on the
  // window can.
  for (QObject* o : window->findChildren<QObject*>())
    if (o->objectName() == "fakeBlock") fake = o;
  ASSERT_TRUE(fake);
  auto count = [&](const char* name) { return fake->property(name).toInt(); };

  // The playlist card: the pointer over it shows its play button.
  QQuickItem* card = find(root, "playlistCard_0");
  ASSERT_TRUE(card);
  // The play button shows only while the pointer is over the card, hence the move before looking
  // for it.
  QTest::mouseMove(window.get(), centre(card));
  settleFor();
  QQuickItem* play = find(card, "cardPlay");
  ASSERT_TRUE(play);
  ASSERT_TRUE(play->isVisible());
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre(play));
  settleFor();
  EXPECT_EQ(count("plays"), 1);
  EXPECT_EQ(count("opens"), 0) << "the play button does not open the list";
  // (10, 10) lies inside the card but away from its play button.
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, card->mapToScene({10, 10}).toPoint());
  settleFor();
  EXPECT_EQ(count("opens"), 1) << "the card elsewhere opens it";

  // The AI card's play button, double clicked: one play, no page.
  fake->setProperty("plays", 0);
  // Counters reset so the AI card's checks start from zero.
  fake->setProperty("opens", 0);
  QQuickItem* aiCard = find(root, "aiCard_1");
  ASSERT_TRUE(aiCard);
  QQuickItem* aiPlay = find(aiCard, "aiPlay");
  ASSERT_TRUE(aiPlay);
  // A double click on the AI card's play button: one play and no open.
  QTest::mouseDClick(window.get(), Qt::LeftButton, {}, centre(aiPlay));
  settleFor();
  EXPECT_EQ(count("plays"), 1);
  EXPECT_EQ(count("opens"), 0);
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

TEST_F(SongViews, TheListGridShowsAsManyColumnsAsItsCardWidthIsMadeFor) {
  // Eight lists with creatorId 9 fill five columns on the first row and three on the second.
  QVariantList lists;
  for (int i = 0; i < 8; ++i) {
    auto l = std::make_shared<SongList>(100 + i, QStringLiteral("歌单 %1").arg(i));
    l->creatorId = 9;
    lists << QVariant::fromValue(l);
  }
  // 1000 wide: 920 of room, five columns of (920 - 4 * 18) / 5.
  QQuickItem* root = load(R"(
    import QtQuick
    import "qrc:/lirra/widget/song_item"
    Window {
      width: 1000; height: 900
      BuilderSonglistGrid { objectName: "grid"; width: 1000; height: 900; lists: testLists }
    }
  )",
                          [&](QQmlContext* c) { c->setContextProperty("testLists", lists); });
  ASSERT_TRUE(root);
  QQuickItem* grid = find(root, "grid");
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->property("columns").toInt(), 5);
  // 920 - 4 * 18 = 848, so each card is 169.6 wide. Two rows of 169.6 * 16 / 11 + 20 ≈ 266.69 make
  // the expected contentHeight ≈ 533.38.
  const double card = (920 - 4 * 18) / 5.0;
  EXPECT_DOUBLE_EQ(grid->property("cardWidth").toDouble(), card);
  QQuickItem* first = find(root, "listCard_0");
  QQuickItem* fifth = find(root, "listCard_4");
  QQuickItem* sixth = find(root, "listCard_5");
  ASSERT_TRUE(first && fifth && sixth);
  EXPECT_EQ(fifth->mapToScene({0, 0}).y(), first->mapToScene({0, 0}).y()) << "on the first row";
  // The fifth card ends at 169.6 + its x = 960, i.e. 40 from the window's right edge, matching the
  // 80 taken off 1000.
  EXPECT_NEAR(fifth->mapToScene({0, 0}).x() + card, 1000 - 40, 0.01) << "ending 40 from the edge";
  // The sixth card starts the second row at the first card's x.
  EXPECT_EQ(sixth->mapToScene({0, 0}).x(), first->mapToScene({0, 0}).x()) << "the second row";
  // Two rows: the height a page gives the grid when its own view scrolls.
  EXPECT_DOUBLE_EQ(grid->property("contentHeight").toDouble(), 2 * (card * 16 / 11 + 20));
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

TEST_F(SongViews, AFooterPulledBackUnderItsThresholdOffersNoLoadAnyMore) {
  QQmlPropertyMap appRoot;
  appRoot.insert("colors", QVariantMap{{"C3", "#888888"}});
  // The appRoot map is set through `prepare` after load's own appRoot, so this scene reads the
  // local one.
  QQuickItem* root = load(R"(
    import QtQuick
    import Lirra.Widgets
    import "qrc:/lirra/widget"
    Window {
      width: 600; height: 400
      RefreshController { id: refresher; objectName: "refresher" }
      SmartRefresherWidget {
        objectName: "list"
        anchors.fill: parent
        controller: refresher
        model: 20
        delegate: Rectangle { width: 600; height: 50 }
      }
    }
  )",
                          [&](QQmlContext* c) { c->setContextProperty("appRoot", &appRoot); });
  ASSERT_TRUE(root);
  QQuickItem* list = find(root, "list");
  ASSERT_TRUE(list);
  RefreshController* refresher = nullptr;
  for (QObject* o : window->findChildren<QObject*>())
    if (auto* r = qobject_cast<RefreshController*>(o)) refresher = r;
  ASSERT_TRUE(refresher);
  int loads = 0;
  QObject::connect(refresher, &RefreshController::loadRequested, [&] { ++loads; });
  // At the end of the list (20 rows and the footer of 60 under 400).
  list->setProperty("contentY", 20 * 50 + 60 - 400);
  // The 660 set above is 20 rows of 50 plus the 60-high footer minus the 400 view: the end of the
  // list.
  settleFor();
  // Loads fired by reaching the end are discarded, and loadComplete puts the controller back to
  // rest before the pull.
  loads = 0;
  refresher->loadComplete();

  // Pulled well past the end (the list follows the pointer at a
  // resistance), then back to near it, and let go.
  QPoint at(300, 350);
  QTest::mousePress(window.get(), Qt::LeftButton, {}, at);
  // Thirty 10 px moves up from y 350, 16 ms apart: 300 px of pull past the end.
  for (int i = 0; i < 30; ++i) {
    at.ry() -= 10;
    QTest::mouseMove(window.get(), at, 16);
  }
  settleFor();
  ASSERT_EQ(refresher->status(), RefreshController::CanLoading) << "over the threshold";
  // Twenty-eight moves back leave a net pull of 20 px, below the load threshold.
  for (int i = 0; i < 28; ++i) {
    at.ry() += 10;
    QTest::mouseMove(window.get(), at, 16);
  }
  settleFor();
  EXPECT_EQ(refresher->status(), RefreshController::Idle) << "back under it";
  QTest::mouseRelease(window.get(), Qt::LeftButton, {}, at, 16);
  settleFor(30);
  EXPECT_EQ(refresher->status(), RefreshController::Idle);
  // After the release, the footer doesn't show the release prompt text compared here, and no load
  // was requested.
  EXPECT_NE(find(root, "refresherFooter")->property("text").toString(),
            QString::fromUtf8("松手,加载更多!"));
  EXPECT_EQ(loads, 0);
}

namespace {

// A list page whose songs are there at once: its header and its list
// requests answer without asking anyone.
class ReadyListPage : public BasePlaylistPage {
 public:
  explicit ReadyListPage(SongListPtr songs) : m_songs(std::move(songs)) {}

 protected:
  // Fills the page synchronously: the base method does its setup, the given songs are appended,
  // the page redraws and reports success. No request leaves the page.
  void doGetListInfo(bool initRequest) override {
    baseDoGetListInfo(initRequest);
    m_data->songList.songs->append(*m_songs->songs);
    redraw();
    doRequestSuc();
  }

 private:
  SongListPtr m_songs;
};

// Double-clicks the first row (objectName "songRow_<n>") that shows inside
// `view`; answers the row, or null without one.
QQuickItem* doubleClickARow(QQuickWindow* window, QQuickItem* view, int rowCount) {
  // Rows are searched from the window's content, not inside `view`. Each must be visible, with its
  // centre strictly inside the view's height; the first such row is double-clicked.
  for (int i = 0; i < rowCount; ++i) {
    QQuickItem* r = rowItem(window->contentItem(), "songRow_", i);
    if (!r || !r->isVisible()) continue;
    const QPointF p = r->mapToItem(view, QPointF(r->width() / 2, r->height() / 2));
    if (p.y() <= 0 || p.y() >= view->height()) continue;
    QTest::mouseDClick(window, Qt::LeftButton, {}, centre(r));
    settleFor();
    return r;
  }
  return nullptr;
}

}  // namespace

// The list pages' rows act through the page's rows model: a double click on
// a row plays the page's list from that row.
TEST_F(SongViews, AListPagesRowsPlayThroughThePagesRowsModel) {
  // With the override, start() fills the page at once, which is why hasSongs can be asserted
  // before any view exists.
  ReadyListPage page(numbered(30, 1, 5));
  page.setRouteList(std::make_shared<SongList>(30, QStringLiteral("跑步")));
  page.setParentName(QStringLiteral("我的->音乐"));
  page.setPageName(QStringLiteral("自建歌单"));
  page.start();
  ASSERT_TRUE(page.hasSongs());
  QQuickItem* root = load(R"(
    import QtQuick
    import "qrc:/lirra/pages/detail"
    Window {
      width: 900; height: 700
      BasePlaylistPageView { anchors.fill: parent; page: testPage }
    }
  )",
                          [&](QQmlContext* c) { c->setContextProperty("testPage", &page); });
  ASSERT_TRUE(root);
  settleFor(20);
  auto* list = find(root, "detailSongList");
  ASSERT_TRUE(list);
  QQuickItem* row = doubleClickARow(window.get(), list, 5);
  ASSERT_TRUE(row);
  auto* rows = qobject_cast<SongRowsModel*>(row->property("rows").value<QObject*>());
  ASSERT_TRUE(rows) << "the row holds the page's rows model";
  // The row's rows model must be the very object the list view uses as its model.
  EXPECT_EQ(rows, qobject_cast<SongRowsModel*>(list->property("model").value<QObject*>()));
  const int at = row->property("index").toInt();
  ASSERT_EQ(plays.size(), 1u) << "one play for the double click";
  EXPECT_EQ(plays[0], at);
  // numbered(30, 1, 5) gives ids 1 to 5, so the song at index `at` has id at + 1. The queue
  // therefore holds the page's list in its order.
  EXPECT_EQ(queue.currentList()->songs->at(at)->id, at + 1);
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

// The liked songs on the user's home page play the same way.
TEST_F(SongViews, TheLikedSongsRowsPlayThroughTheHomePagesRowsModel) {
  MyPlaylistSource& src = MyPlaylistSource::getInstance();
  src.resetForTesting();
  // The singleton source is reset before the test and again by this guard's destructor, even when
  // an ASSERT leaves the test early.
  struct Cleared {
    ~Cleared() { MyPlaylistSource::getInstance().resetForTesting(); }
  } cleared;
  // Songs 1 to 3 are appended to the singleton's liked list, which the home page shows.
  src.myCollectSongList->songs->append(*numbered(40, 1, 3)->songs);
  QQuickItem* root = load(R"(
    import QtQuick
    import "qrc:/lirra/pages/user_home_page"
    Window {
      width: 900; height: 700
      MyHomePage { objectName: "home"; anchors.fill: parent }
    }
  )");
  ASSERT_TRUE(root);
  QQuickItem* home = find(root, "home");
  ASSERT_TRUE(home);
  QQuickItem* row = doubleClickARow(window.get(), home, 3);
  ASSERT_TRUE(row);
  auto* rows = qobject_cast<SongRowsModel*>(row->property("rows").value<QObject*>());
  EXPECT_TRUE(rows) << "the row holds the page's rows model";
  const int at = row->property("index").toInt();
  ASSERT_EQ(plays.size(), 1u) << "one play for the double click";
  EXPECT_EQ(plays[0], at);
  EXPECT_EQ(queue.currentList()->songs->at(at)->id, at + 1);
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}
