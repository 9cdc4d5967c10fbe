// The views' pictures on disk: a picture fetched once loads from the disk
// cache afterwards, also in a new QML engine (a restart), and not after the
// cache was cleared; the image view's after-paint hook. A small picture
// server on loopback counts the requests that reach it.
#include <QBuffer>
#include <QDirIterator>
#include <QImage>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <memory>

#include "home_test_support.h"
#include "http/picture_network.h"
#include "picture_scene.h"
#include "utils/file_util.h"
#include "widget/common_widget.h"
#include "widget/widget_types.h"

using hometest::PictureScene;
using hometest::PictureServer;
using hometest::spinUntil;

namespace {

int filesIn(const QString& folder) {
  int n = 0;
  QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    ++n;
  }
  return n;
}

}  // namespace

TEST(PictureDiskCache, FetchedOnceThenFromDiskAcrossARestartUntilCleared) {
  ASSERT_TRUE(PictureNetworkFactory::clearDiskCache());
  const QString folder = PictureNetworkFactory::diskCacheFolder();
  PictureServer server;
  const QString url = server.url("cover-a.png");
  {
    PictureScene first(url, 0);
    ASSERT_TRUE(first.window);
    ASSERT_TRUE(spinUntil([&] { return first.loaded(); }));
    EXPECT_EQ(server.requests, 1);
    EXPECT_TRUE(spinUntil([&] { return filesIn(folder) > 0; })) << "kept on disk";
  }
  {
    // A new engine, as after a restart: its memory cache has nothing at this
    // decode size, the disk has the picture.
    PictureScene again(url, 32);
    ASSERT_TRUE(again.window);
    ASSERT_TRUE(spinUntil([&] { return again.loaded(); }));
    EXPECT_EQ(server.requests, 1) << "served from the disk cache";
  }
  ASSERT_TRUE(PictureNetworkFactory::clearDiskCache());
  EXPECT_EQ(filesIn(folder), 0);
  {
    PictureScene cleared(url, 16);
    ASSERT_TRUE(cleared.window);
    ASSERT_TRUE(spinUntil([&] { return cleared.loaded(); }));
    EXPECT_EQ(server.requests, 2) << "fetched again after clearing";
  }
}

TEST(PictureDiskCache, AnErrorAnswerIsNotKept) {
  PictureServer server;
  server.failures = 1;
  const QString url = server.url("busy.png");
  {
    PictureScene failed(url, 0);
    ASSERT_TRUE(failed.window);
    auto* picture = failed.window->findChild<QObject*>("imageLoadPicture");
    ASSERT_TRUE(picture);
    ASSERT_TRUE(spinUntil([&] { return picture->property("status").toInt() == 3; }))
        << "Image.Error";
    EXPECT_EQ(server.requests, 1);
  }
  PictureNetworkFactory::forgetFailures();  // a while later
  PictureScene later(url, 24);
  ASSERT_TRUE(later.window);
  ASSERT_TRUE(spinUntil([&] { return later.loaded(); })) << "asked the network again";
  EXPECT_EQ(server.requests, 2);
}

// A picture that failed is not fetched again for a while: another view of
// it (another engine, another size) shows the error without a request;
// once the time has passed it is fetched again.
TEST(PictureDiskCache, AFailedPictureIsNotFetchedAgainForAWhile) {
  PictureServer server;
  server.failures = 1;
  const QString url = server.url("gone.png");
  const auto fails = [&](int size) {
    PictureScene scene(url, size);
    if (!scene.window) return false;
    auto* picture = scene.window->findChild<QObject*>("imageLoadPicture");
    return picture && spinUntil([&] { return picture->property("status").toInt() == 3; });
  };
  ASSERT_TRUE(fails(0)) << "Image.Error";
  EXPECT_EQ(server.requests, 1);
  for (const int size : {24, 40}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(fails(size));
    EXPECT_EQ(server.requests, 1) << "not asked again";
  }
  PictureNetworkFactory::forgetFailures();
  PictureScene later(url, 48);
  ASSERT_TRUE(later.window);
  ASSERT_TRUE(spinUntil([&] { return later.loaded(); }));
  EXPECT_EQ(server.requests, 2);
}

TEST(PictureDiskCache, FolderIsUnderTheCacheBaseTheSettingsPageMeasures) {
  EXPECT_EQ(PictureNetworkFactory::diskCacheFolder(),
            hometest::await(FileUtil::getInstance().cacheBasePath()) + "/pictures");
}

TEST(ImageLoadViewHook, CalledAfterThePictureIsPaintedAndOnlyWhenItChanges) {
  PictureServer server;
  PictureScene scene(server.url("hook.png"), 0);
  ASSERT_TRUE(scene.window);
  ASSERT_TRUE(spinUntil([&] { return scene.loaded(); }));
  // Each frame of the fade is reported, up to the fully opaque one.
  ASSERT_TRUE(spinUntil([&] { return scene.last().value("opacity").toDouble() == 1.0; }));
  EXPECT_GT(scene.paints(), 1);
  const QVariantMap painted = scene.last();
  EXPECT_EQ(painted.value("width").toDouble(), 64);
  EXPECT_EQ(painted.value("height").toDouble(), 48);
  EXPECT_EQ(painted.value("imageWidth").toInt(), 40) << "the decoded picture";
  EXPECT_EQ(painted.value("imageHeight").toInt(), 30);

  // A report reads the values when its frame is on the screen: the fade's
  // last step may have come meanwhile, so that the frame that paints it is
  // reported after a report that already reads it. Two frames in a row that
  // add no report settle it.
  auto presented = [&] {
    QSignalSpy swapped(scene.window.get(), &QQuickWindow::frameSwapped);
    scene.window->update();
    return spinUntil([&] { return swapped.count() > 0; });
  };
  int settled = -1;
  for (int i = 0; i < 50 && scene.paints() != settled; ++i) {
    settled = scene.paints();
    ASSERT_TRUE(presented());
    ASSERT_TRUE(presented());
  }
  // Nothing changes: frames that do not draw it anew are not reported.
  ASSERT_EQ(scene.paints(), settled) << "reports went on after the fade";
  scene.window->update();
  QTest::qWait(100);
  EXPECT_EQ(scene.paints(), settled);

  // A new size is painted and reported once the frame is presented.
  scene.view()->setProperty("width", 80);
  ASSERT_TRUE(spinUntil([&] { return scene.last().value("width").toDouble() == 80; }));
  EXPECT_GT(scene.paints(), settled);
}

TEST(ImageLoadViewHook, NotCalledForAPictureThatNeverLoads) {
  // Nothing listens on port 1 of loopback: the fetch fails at once.
  PictureScene scene(QStringLiteral("http://127.0.0.1:1/none.png"), 0);
  ASSERT_TRUE(scene.window);
  auto* picture = scene.window->findChild<QObject*>("imageLoadPicture");
  ASSERT_TRUE(picture);
  ASSERT_TRUE(spinUntil([&] { return picture->property("status").toInt() == 3; })) << "Image.Error";
  scene.window->update();
  QTest::qWait(50);
  EXPECT_FALSE(scene.loaded());
  EXPECT_EQ(scene.paints(), 0) << "the placeholder is no picture";
}
