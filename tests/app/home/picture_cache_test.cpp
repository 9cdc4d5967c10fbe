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
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <memory>

#include "home_test_support.h"
#include "http/picture_network.h"
#include "utils/file_util.h"
#include "widget/common_widget.h"
#include "widget/widget_types.h"

using hometest::spinUntil;

namespace {

// Answers every GET with one 40 × 30 PNG that a CDN would mark cacheable.
class PictureServer {
 public:
  PictureServer() {
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QBuffer buffer(&m_png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost));
    QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] {
          QByteArray& head = m_heads[socket];
          head += socket->readAll();
          if (!head.contains("\r\n\r\n")) return;
          m_heads.remove(socket);
          ++requests;
          if (failures > 0) {
            --failures;
            socket->write(
                "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n"
                "Cache-Control: public, max-age=86400\r\nConnection: close\r\n"
                "Content-Length: 4\r\n\r\nbusy");
            socket->disconnectFromHost();
            return;
          }
          socket->write(
              "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n"
              "Cache-Control: public, max-age=86400\r\nConnection: close\r\n"
              "Content-Length: " +
              QByteArray::number(m_png.size()) + "\r\n\r\n" + m_png);
          socket->disconnectFromHost();
        });
      }
    });
  }
  QString url(const QString& name) const {
    return QStringLiteral("http://127.0.0.1:%1/img/%2").arg(m_server.serverPort()).arg(name);
  }
  int requests = 0;
  int failures = 0;  // the next ones answered with an error

 private:
  QTcpServer m_server;
  QByteArray m_png;
  QHash<QTcpSocket*, QByteArray> m_heads;
};

int filesIn(const QString& folder) {
  int n = 0;
  QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    ++n;
  }
  return n;
}

// One App engine as the start-up sets it up: the picture factory, the
// source rule and the widget types, with an image view in a small window.
// The decode size is part of the memory cache's key: a size not decoded
// before makes the view ask the network (and so the disk cache) again.
struct PictureScene {
  PictureScene(const QString& url, int decodeWidth) {
    registerWidgetTypes();
    engine.setNetworkAccessManagerFactory(&factory);
    engine.rootContext()->setContextProperty("commonWidget", CommonWidget::instance());
    QQmlComponent c(&engine);
    c.setData(QStringLiteral(R"(
      import QtQuick
      import "qrc:/lirra/widget"
      Window {
          width: 120; height: 100; visible: true
          property int paints: 0
          property var last: null
          property alias view: view
          ImageLoadView {
              id: view
              width: 64; height: 48
              source: "%1"
              memCacheWidth: %2; memCacheHeight: %2
              afterPaintImage: function (painted) { paints++; last = painted }
          }
      })")
                  .arg(url)
                  .arg(decodeWidth)
                  .toUtf8(),
              QUrl("qrc:/lirra/tests/PictureScene.qml"));
    window.reset(qobject_cast<QQuickWindow*>(c.create()));
    EXPECT_TRUE(window) << c.errorString().toStdString();
  }
  QObject* view() const { return window->property("view").value<QObject*>(); }
  bool loaded() const { return view()->property("loaded").toBool(); }
  int paints() const { return window->property("paints").toInt(); }
  QVariantMap last() const { return window->property("last").toMap(); }

  PictureNetworkFactory factory;
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;
};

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
  PictureScene later(url, 24);
  ASSERT_TRUE(later.window);
  ASSERT_TRUE(spinUntil([&] { return later.loaded(); })) << "asked the network again";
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

  // Nothing changes: frames that do not draw it anew are not reported.
  const int settled = scene.paints();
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
