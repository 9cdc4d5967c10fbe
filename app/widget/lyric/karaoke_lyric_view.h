#pragma once

// KaraokeLyricView: the karaoke lyric view of the play page and of the
// desktop lyric (a QQuickPaintedItem), drawing a LyricLineModel against a
// position with a replaceable LyricStyle.
//
// With the style's maxLines 2 it draws the playing line and the one after,
// from the top, without scrolling. With no limit it draws every line, the
// playing line kept at the style's bias of the height; a change of the
// playing line scrolls there in 300 ms (ease in-out), except while the user
// scrolls by hand (wheel). While a hand-scrolled line sits at the middle,
// selectedLineStart is its start time (else -1) and selectedLineY its
// centre; dismissSelection() or 3 s without scrolling returns the view to
// the playing line. A click on a line reports lineClicked(its start time)
// when interactive. updateFlag: any change lays the lines out again.
// With no lines the view draws emptyText centred in the other-line style.
// fadeEdges: the lines fade out at the top and bottom (transparent to 10 %
// of the height, opaque from 20 % to 70 %, transparent at the bottom).

#include <QPointer>
#include <QQuickPaintedItem>
#include <QTimer>
#include <QVariantAnimation>
#include <vector>

#include "widget/lyric/lyric_line_model.h"
#include "widget/lyric/lyric_style.h"

class KaraokeLyricView : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(LyricLineModel* model READ model WRITE setModel NOTIFY modelChanged)
  Q_PROPERTY(LyricStyle* lyricStyle READ lyricStyle WRITE setLyricStyle NOTIFY lyricStyleChanged)
  Q_PROPERTY(double position READ position WRITE setPosition NOTIFY positionChanged)
  Q_PROPERTY(bool playing READ playing WRITE setPlaying NOTIFY playingChanged)
  Q_PROPERTY(int updateFlag READ updateFlag WRITE setUpdateFlag NOTIFY updateFlagChanged)
  Q_PROPERTY(QString emptyText READ emptyText WRITE setEmptyText NOTIFY emptyTextChanged)
  Q_PROPERTY(bool interactive READ interactive WRITE setInteractive NOTIFY interactiveChanged)
  Q_PROPERTY(bool fadeEdges READ fadeEdges WRITE setFadeEdges NOTIFY fadeEdgesChanged)
  Q_PROPERTY(int playingIndex READ playingIndex NOTIFY playingIndexChanged)
  Q_PROPERTY(double selectedLineStart READ selectedLineStart NOTIFY selectionChanged)
  Q_PROPERTY(double selectedLineY READ selectedLineY NOTIFY selectionChanged)

 public:
  explicit KaraokeLyricView(QQuickItem* parent = nullptr);

  LyricLineModel* model() const { return m_model; }
  void setModel(LyricLineModel* model);
  LyricStyle* lyricStyle() const { return m_style; }
  void setLyricStyle(LyricStyle* style);
  double position() const { return double(m_position); }
  void setPosition(double ms);
  bool playing() const { return m_playing; }
  void setPlaying(bool playing);
  int updateFlag() const { return m_updateFlag; }
  void setUpdateFlag(int flag);
  QString emptyText() const { return m_emptyText; }
  void setEmptyText(const QString& text);
  bool interactive() const { return m_interactive; }
  void setInteractive(bool interactive);
  bool fadeEdges() const { return m_fadeEdges; }
  void setFadeEdges(bool fade);
  int playingIndex() const { return m_playingIndex; }
  double selectedLineStart() const { return m_selectedIndex < 0 ? -1 : double(startOfSelected()); }
  double selectedLineY() const;

  Q_INVOKABLE void dismissSelection();
  // The index of the line drawn at y (view coordinates), or -1.
  Q_INVOKABLE int lineAt(double y) const;

  void paint(QPainter* painter) override;

 signals:
  void modelChanged();
  void lyricStyleChanged();
  void positionChanged();
  void playingChanged();
  void updateFlagChanged();
  void emptyTextChanged();
  void interactiveChanged();
  void fadeEdgesChanged();
  void playingIndexChanged();
  void selectionChanged();
  void lineClicked(double startTime);

 protected:
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  struct LineBox {
    double top = 0;  // in content coordinates (unlimited mode)
    double mainHeight = 0;
    double extHeight = 0;  // 0 when the translation is not drawn
    double height() const;
    double gapBefore = 0;
  };
  void relayout();
  void updatePlaying(bool animate);
  double targetOffsetFor(int index) const;
  qint64 startOfSelected() const;
  void scrollTo(double offset, bool animate);
  void paintLines(QPainter* p);
  void drawLine(QPainter* p, int index, double top, bool playingLine, bool drawExt);

  QPointer<LyricLineModel> m_model;
  QPointer<LyricStyle> m_style;
  qint64 m_position = 0;
  bool m_playing = false;
  int m_updateFlag = 0;
  QString m_emptyText;
  bool m_interactive = false;
  bool m_fadeEdges = false;
  int m_playingIndex = -1;
  std::vector<LineBox> m_boxes;
  double m_offset = 0;
  QVariantAnimation m_scroll;
  bool m_handScrolling = false;
  int m_selectedIndex = -1;
  QTimer m_handTimer;
  QPointF m_pressAt;
};
