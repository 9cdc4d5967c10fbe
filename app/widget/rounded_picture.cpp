/*
 * Loads a picture from its source and paints it inside a rounded or circular outline, scaled
 * according to the fill mode. Property setters call reload(), which defers the real load to one
 * queued call made after the component is complete. That call takes a cached decode from
 * DecodedPictures at the source size times the device pixel ratio, or starts a load whose result
 * is used only if its generation still matches. show() stores the image and sets the implicit size
 * in item units, and paint() fills the outline with the image as a transformed brush.
 */
#include "widget/rounded_picture.h"

#include <QPainter>
#include <QPainterPath>
#include <QQmlEngine>
#include <QQuickWindow>
#include <algorithm>
#include <cmath>

#include "utils/debug_print.h"
#include "widget/decoded_pictures.h"

RoundedPicture::RoundedPicture(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  // paint() derives its box, scale and corner radius from the current size, so any resize needs a
  // repaint.
  connect(this, &QQuickItem::widthChanged, this, [this] { update(); });
  connect(this, &QQuickItem::heightChanged, this, [this] { update(); });
}

void RoundedPicture::setSource(const QUrl& source) {
  // Setting the same address again starts no new load and does not bump the generation.
  if (source == m_source) return;
  m_source = source;
  reload();
  emit sourceChanged();
}

void RoundedPicture::setRadius(qreal radius) {
  if (radius == m_radius) return;
  m_radius = radius;
  update();
  emit radiusChanged();
}

void RoundedPicture::setCircle(bool circle) {
  if (circle == m_circle) return;
  m_circle = circle;
  update();
  emit circleChanged();
}

namespace {
// The decode rule of a fill mode.
DecodedPictures::Aspect aspectOf(int fillMode) {
  // Stretch and any unknown mode both map to Ignore, so switching between them never changes the
  // decode.
  switch (fillMode) {
    case RoundedPicture::PreserveAspectCrop:
      return DecodedPictures::Aspect::Crop;
    case RoundedPicture::PreserveAspectFit:
      return DecodedPictures::Aspect::Fit;
    default:
      return DecodedPictures::Aspect::Ignore;
  }
}
}  // namespace

void RoundedPicture::setFillMode(int mode) {
  if (mode == m_fillMode) return;
  // This is compared before m_fillMode is overwritten. For example, Stretch to Fit goes from
  // Ignore to Fit and may reload, while mode 3 to Stretch stays Ignore and only repaints.
  const bool decodeChanges = aspectOf(mode) != aspectOf(m_fillMode);
  m_fillMode = mode;
  // Without a decode size the picture decodes whole whatever the mode.
  if (decodeChanges && !m_sourceSize.isEmpty()) reload();
  update();
  emit fillModeChanged();
}

void RoundedPicture::setSourceSize(const QSize& size) {
  if (size == m_sourceSize) return;
  m_sourceSize = size;
  reload();
  emit sourceSizeChanged();
}

void RoundedPicture::setStatus(Status status) {
  if (status == m_status) return;
  m_status = status;
  emit statusChanged();
}

void RoundedPicture::componentComplete() {
  QQuickPaintedItem::componentComplete();
  // reload() does nothing before completion, so this call starts the first load after every
  // declared property has been set.
  reload();
}

void RoundedPicture::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickPaintedItem::itemChange(change, value);
  // The decode size follows the screen's pixel ratio.
  if (change == ItemDevicePixelRatioHasChanged && !m_sourceSize.isEmpty()) reload();
}

// Every property a QML declaration sets arrives one by one; the load starts
// once, after the last of them (or at once when the source changes later).
void RoundedPicture::reload() {
  // m_reloadQueued collapses several setter calls in one event-loop turn into a single queued
  // load.
  if (!isComponentComplete() || m_reloadQueued) return;
  m_reloadQueued = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // The flag is cleared first, so a setter that runs after this point queues a fresh load.
        m_reloadQueued = false;
        // Bumping the generation invalidates any load still running, because its callback compares
        // the generation it captured and drops a stale result.
        const quint64 generation = ++m_generation;
        if (m_source.isEmpty()) {
          show({});
          setStatus(Null);
          return;
        }
        const QString scheme = m_source.scheme();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https") &&
            scheme != QLatin1String("qrc")) {
          lrLogWarn(QStringLiteral("picture"), QStringLiteral("refused"),
                    QStringLiteral("not an http(s) or bundled picture: ") +
                        m_source.toString(QUrl::RemoveQuery).left(200));
          show({});
          setStatus(Error);
          return;
        }
        // For example, a sourceSize of 100x50 at a ratio of 1.5 requests 150x75, and 33 at 1.5
        // gives 49.5, which rounds up to 50.
        const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
        const QSize requested(int(std::ceil(m_sourceSize.width() * dpr)),
                              int(std::ceil(m_sourceSize.height() * dpr)));
        const DecodedPictures::Aspect aspect = aspectOf(m_fillMode);
        DecodedPictures* pictures = DecodedPictures::instance();
        const QImage cached = pictures->cached(m_source, requested, aspect);
        // On a cache hit the picture shows synchronously and the status goes straight to Ready
        // without passing through Loading.
        if (!cached.isNull()) {
          show(cached);
          setStatus(Ready);
          return;
        }
        setStatus(Loading);
        QQmlEngine* engine = qmlEngine(this);
        pictures->load(m_source, requested, aspect,
                       engine ? engine->networkAccessManager() : nullptr, this,
                       [this, generation](const QImage& image, const QString&) {
                         if (generation != m_generation) return;
                         show(image);
                         setStatus(image.isNull() ? Error : Ready);
                       });
      },
      Qt::QueuedConnection);
}

void RoundedPicture::show(const QImage& image) {
  m_image = image;
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  // The implicit size is in item units, so a 300x200 image at a ratio of 2 gives 150x100; a null
  // image gives 0x0.
  setImplicitSize(image.width() / dpr, image.height() / dpr);
  update();
}

void RoundedPicture::paint(QPainter* painter) {
  // Past this check the image is not null, so iw and ih are nonzero for the divisions below.
  if (m_image.isNull() || width() <= 0 || height() <= 0) return;
  const QRectF box(0, 0, width(), height());
  const qreal iw = m_image.width();
  const qreal ih = m_image.height();
  QRectF painted = box;
  // For a 200x100 box and a 400x400 image, Fit scales by 0.25 to a centred 100x100 at x 50, and
  // Crop scales by 0.5 to 200x200 at y -50, overflowing the box. Any other mode leaves painted
  // equal to the box.
  if (m_fillMode == PreserveAspectFit || m_fillMode == PreserveAspectCrop) {
    const qreal scale = m_fillMode == PreserveAspectFit
                            ? std::min(box.width() / iw, box.height() / ih)
                            : std::max(box.width() / iw, box.height() / ih);
    painted.setSize(QSizeF(iw * scale, ih * scale));
    painted.moveCenter(box.center());
  }
  // The radius is capped at half the shorter side: 80 on a 200x100 item becomes 50. The circle
  // flag uses exactly that cap, so a non-square item gets a pill shape.
  const qreal r = std::min(m_circle ? std::min(width(), height()) / 2 : m_radius,
                           std::min(width(), height()) / 2);
  QPainterPath outline;
  if (r > 0)
    outline.addRoundedRect(box, r, r);
  else
    outline.addRect(box);
  // For Fit, intersecting with the painted rect leaves the bars beside the picture unpainted. The
  // box's rounded corners still cut the picture wherever they overlap it.
  if (m_fillMode == PreserveAspectFit) {
    QPainterPath inner;
    inner.addRect(painted);
    outline = outline.intersected(inner);
  }
  // The picture is the brush of the outline, so the corners are cut with
  // antialiasing (a clip path would cut them hard).
  QBrush brush(m_image);
  QTransform toItem;
  toItem.translate(painted.x(), painted.y());
  // This maps image pixels onto painted; a 400-pixel-wide image shown 100 wide is scaled by 0.25
  // and moved to painted's corner.
  toItem.scale(painted.width() / iw, painted.height() / ih);
  brush.setTransform(toItem);
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->setPen(Qt::NoPen);
  painter->setBrush(brush);
  painter->drawPath(outline);
}
