#include "pages/login/qr_code_image.h"

#include <QPainter>
#include <QUrl>
#include <memory>

#include <qrencode.h>

namespace {

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

std::unique_ptr<QRcode, QrFree> encode(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return std::unique_ptr<QRcode, QrFree>(
      QRcode_encodeString8bit(utf8.constData(), 0, QR_ECLEVEL_M));
}

}  // namespace

QImage QrCodeImage::render(const QString& text, int px) {
  auto code = encode(text);
  if (!code || px <= 0) return QImage();
  const int n = code->width;
  QImage image(px, px, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  const double cell = double(px) / n;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (code->data[y * n + x] & 1) p.drawRect(QRectF(x * cell, y * cell, cell, cell));
    }
  }
  return image;
}

int QrCodeImage::moduleCount(const QString& text) {
  auto code = encode(text);
  return code ? code->width : 0;
}

QString QrCodeImage::source(const QString& text) {
  return QStringLiteral("image://") + QLatin1String(kProviderId) + QLatin1Char('/') +
         QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QrImageProvider::QrImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage QrImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const QString text = QUrl::fromPercentEncoding(id.toLatin1());
  const int px = requestedSize.width() > 0 ? requestedSize.width() : 132;
  QImage image = QrCodeImage::render(text, px);
  if (size) *size = image.size();
  return image;
}
