// The song views in a window (offscreen): every view loads without QML
// warnings, and the queue drawer, its "more" flyout and the sub-menu react
// to the pointer and the keyboard as the models say.

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include "models/playback/play_list_model.h"
#include "models/playlist/my_playlist_source.h"
#include "models/provider_store.h"
#include "utils/app_clock.h"
#include "widget/common_widget.h"
#include "widget/flyout/flyout_placement.h"
#include "widget/view_types.h"

namespace {

QStringList* gWarnings = nullptr;

void collect(QtMsgType type, const QMessageLogContext&, const QString& m) {
  if (gWarnings && type != QtDebugMsg && type != QtInfoMsg && m.contains("qrc:"))
    gWarnings->append(m);
}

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
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* hit = find(child, name)) return hit;
  return nullptr;
}

QPoint centre(QQuickItem* item) {
  return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

class SongViews : public ::testing::Test {
 protected:
  void SetUp() override {
    registerViewTypes();
    AppClock::useManualTime(1'700'000'000'000);
    gWarnings = &warnings;
    previous = qInstallMessageHandler(collect);
    PlayQueue::PlayerHooks hooks;
    hooks.stop = []() -> QCoro::Task<> { co_return; };
    hooks.play = [this](const SongListPtr& list, int pos) {
      plays.push_back(pos);
      queue.setCurrentList(list);
      list->playPos = pos;
      queue.notifyCurrentSongChange(true);
    };
    queue.setPlayerHooks(std::move(hooks));
    Store::playListModel = &queue;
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
    window.reset();
    engine.reset();
    Store::playListModel = nullptr;
    AppClock::useRealTime();
    qInstallMessageHandler(previous);
    gWarnings = nullptr;
  }

  QQuickItem* load(const QString& qml) {
    engine = std::make_unique<QQmlEngine>();
    // As the home frame publishes it: the pictures' source rule.
    engine->rootContext()->setContextProperty("commonWidget", CommonWidget::instance());
    QQmlComponent c(engine.get());
    c.setData(qml.toUtf8(), QUrl("qrc:/lirra/tests/Scene.qml"));
    QObject* obj = c.create();
    EXPECT_TRUE(obj) << c.errorString().toStdString();
    window.reset(qobject_cast<QQuickWindow*>(obj));
    if (!window) return nullptr;
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    settleFor();
    return window->contentItem();
  }

  QQuickItem* inWindow(const QString& name) const {
    QQuickItem* top = window->contentItem();
    while (top->parentItem()) top = top->parentItem();
    return find(top, name);
  }

  PlayListModel queue;
  std::vector<int> plays;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
  QStringList warnings;
  QtMessageHandler previous = nullptr;
};

}  // namespace

TEST_F(SongViews, EveryViewLoadsWithoutWarnings) {
  QQuickItem* root = load(R"(
    import QtQuick
    import "qrc:/lirra/widget/song_item"
    import "qrc:/lirra/widget/flyout"
    import "qrc:/lirra/home/playing_drawer"
    Window {
      width: 1046; height: 670
      SongListView { objectName: "songs"; width: 738; height: 300 }
      MiniSongWidget { y: 300; width: 300; nameFix: "n"; artistFix: "a"; vip: true }
      FavPlaylistWidget { x: 320; y: 300 }
      BuilderSonglistGrid { y: 360; width: 800; height: 300; topOffset: 100 }
      BubbleWidget { x: 700; y: 300; backgroundColor: "#333"; Text { text: "hint" } }
      PlayingPlaylistDrawer { objectName: "drawer"; open: true }
    }
  )");
  ASSERT_TRUE(root);
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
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
  settleFor(30);  // the panel slides in
  QQuickItem* row = find(root, "drawerRow_2");
  ASSERT_TRUE(row);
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
  EXPECT_LE(content->x() + content->width(), centre(more).x() + 1)
      << "the menu lies left of the anchor point";
  ASSERT_TRUE(find(page, "menuRow_delete")) << "the drawer's rows may delete";

  // Resting on "添加到歌单" for 100 ms opens the sub-menu beside it.
  QQuickItem* addTo = find(page, "menuRow_addTo");
  ASSERT_TRUE(addTo);
  QTest::mouseMove(window.get(), centre(addTo));
  settleFor();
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
  settleFor(20);
  EXPECT_EQ(queue.currentList()->songs->size(), 2);
  EXPECT_FALSE(inWindow("flyoutPage")) << "the entry closed the menu";
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}
