// A small picture server on loopback and an image view in a window of its
// own, set up as the App's start-up sets up its QML engine.
#pragma once

#include <QBuffer>
#include <QHash>
#include <QImage>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>

#include "http/picture_network.h"
#include "widget/common_widget.h"
#include "widget/view_types.h"
#include "widget/widget_types.h"

namespace hometest {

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

// One App engine as the start-up sets it up: the picture factory, the
// source rule and the widget types, with an image view in a small window.
// The decode size is part of the memory cache's key: a size not decoded
// before makes the view ask the network (and so the disk cache) again.
struct PictureScene {
  PictureScene(const QString& url, int decodeWidth) {
    registerWidgetTypes();
    registerViewTypes();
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

}  // namespace hometest
