#pragma once

// RoundedPicture: the image view's picture under Qt Quick's software
// renderer, which draws no ShaderEffect. It loads its source itself
// (DecodedPictures: http(s) through its QML engine's picture network, qrc
// directly, decoded off the GUI thread and shared by every view of the same
// address and decode size) and paints it antialiased inside a rounded
// rectangle of `radius` (a circle: radius half the shorter side), filled as
// Image fills: Stretch, PreserveAspectFit (centred) or PreserveAspectCrop
// (centred, cut to the item); other fill modes paint as Stretch.
//
// status follows Image's values (Null, Ready, Loading, Error), so a view
// reads either the same way; implicit size is the decoded picture's. The
// source is expected to have passed the image view's source rule
// (commonWidget.imageSource): an address that is neither http(s) nor qrc is
// refused with Error and logged.

#include <QImage>
#include <QQuickPaintedItem>
#include <QSize>
#include <QUrl>

class RoundedPicture : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
  Q_PROPERTY(bool circle READ circle WRITE setCircle NOTIFY circleChanged)
  Q_PROPERTY(int fillMode READ fillMode WRITE setFillMode NOTIFY fillModeChanged)
  // The decode size, as Image.sourceSize; an empty size decodes the natural one.
  Q_PROPERTY(QSize sourceSize READ sourceSize WRITE setSourceSize NOTIFY sourceSizeChanged)
  Q_PROPERTY(Status status READ status NOTIFY statusChanged)

 public:
  enum Status { Null, Ready, Loading, Error };
  Q_ENUM(Status)
  // Image.FillMode's values.
  enum FillMode { Stretch = 0, PreserveAspectFit = 1, PreserveAspectCrop = 2 };

  explicit RoundedPicture(QQuickItem* parent = nullptr);

  QUrl source() const { return m_source; }
  void setSource(const QUrl& source);
  qreal radius() const { return m_radius; }
  void setRadius(qreal radius);
  bool circle() const { return m_circle; }
  void setCircle(bool circle);
  int fillMode() const { return m_fillMode; }
  void setFillMode(int mode);
  QSize sourceSize() const { return m_sourceSize; }
  void setSourceSize(const QSize& size);
  Status status() const { return m_status; }

  void paint(QPainter* painter) override;

 signals:
  void sourceChanged();
  void radiusChanged();
  void circleChanged();
  void fillModeChanged();
  void sourceSizeChanged();
  void statusChanged();

 protected:
  void componentComplete() override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  void reload();
  void setStatus(Status status);
  void show(const QImage& image);

  QUrl m_source;
  qreal m_radius = 0;
  bool m_circle = false;
  int m_fillMode = PreserveAspectCrop;
  QSize m_sourceSize;
  Status m_status = Null;
  QImage m_image;
  quint64 m_generation = 0;  // which load a result belongs to
  bool m_reloadQueued = false;
};
