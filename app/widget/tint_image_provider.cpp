#include "widget/tint_image_provider.h"

#include <QImageReader>
#include <QPainter>
#include <QSvgRenderer>
#include <climits>

#include "utils/debug_print.h"

namespace {
const QString kRoot = QStringLiteral("lirra/assets/");

QImage refuse(const QString& id, const QString& why) {
  // Only the first 200 characters of the id are logged.
  lrLogWarn(QStringLiteral("picture"), QStringLiteral("tint"),
            QStringLiteral("%1: %2").arg(id.left(200), why));
  return {};
}
}  // namespace

TintImageProvider::TintImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QString TintImageProvider::source(const QString& path, const QColor& color) {
  QString resource = path;
  // Dropping "qrc:/" leaves a path relative to the resource root, which requestImage puts back as
  // ":/".
  if (resource.startsWith(QLatin1String("qrc:/"))) resource = resource.mid(5);
  return QStringLiteral("image://tint/%1/%2")
      .arg(color.rgba(), 8, 16, QLatin1Char('0'))
      .arg(resource);
}

QImage TintImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const qsizetype slash = id.indexOf(QLatin1Char('/'));
  bool ok = false;
  // The first slash must sit at index 8, after exactly eight digits; anything else leaves ok
  // false.
  const QRgb rgba = slash == 8 ? id.left(8).toUInt(&ok, 16) : 0;
  if (!ok) return refuse(id, QStringLiteral("no colour as AARRGGBB"));
  const QString path = id.mid(slash + 1);
  // Any ".." segment is refused, so a path under the root cannot climb out of it.
  if (!path.startsWith(kRoot) || path.split(QLatin1Char('/')).contains(QLatin1String("..")))
    return refuse(id, QStringLiteral("not a bundled picture"));
  const QString file = QStringLiteral(":/") + path;
  QImage image;
  if (path.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
    QSvgRenderer svg(file);
    if (!svg.isValid()) return refuse(id, QStringLiteral("no such SVG picture"));
    QSize target = svg.defaultSize();
    // With both sides asked for, the size is exact. With one side asked for, the other stays open
    // (INT_MAX) and the aspect is kept: a 24x24 SVG asked for width 48 renders at 48x48.
    if (requestedSize.width() > 0 || requestedSize.height() > 0)
      target = target.scaled(requestedSize.width() > 0 ? requestedSize.width() : INT_MAX,
                             requestedSize.height() > 0 ? requestedSize.height() : INT_MAX,
                             requestedSize.width() > 0 && requestedSize.height() > 0
                                 ? Qt::IgnoreAspectRatio
                                 : Qt::KeepAspectRatio);
    if (target.isEmpty()) return refuse(id, QStringLiteral("an empty picture"));
    image = QImage(target, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    svg.render(&p, QRectF(QPointF(0, 0), target));
  } else {
    QImageReader reader(file);
    // Raster pictures are scaled only when both sides are given; otherwise they load at their own
    // size.
    if (requestedSize.width() > 0 && requestedSize.height() > 0)
      reader.setScaledSize(requestedSize);
    image = reader.read();
    if (image.isNull()) return refuse(id, reader.errorString());
    // Converting to premultiplied ARGB gives the picture an alpha channel, which the SourceIn fill
    // needs.
    image.convertTo(QImage::Format_ARGB32_Premultiplied);
  }
  {
    QPainter p(&image);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // SourceIn keeps the picture's alpha and takes the colour, so transparent parts stay
    // transparent.
    p.fillRect(image.rect(), QColor::fromRgba(rgba));
  }
  if (size) *size = image.size();
  return image;
}
