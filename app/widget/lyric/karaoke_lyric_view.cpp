/*
 * Draws timed lyric lines from a LyricLineModel, styled by a LyricStyle, and highlights the
 * playing line up to the fill the model gives for the current position. relayout() measures every
 * line into m_boxes. updatePlaying() finds the playing index and scrolls so that line sits at
 * playingLineBias of the height. paint() draws either a fixed count of lines from the playing one
 * (maxLines >= 0) or the whole scrolled list. In the scrolled mode, a wheel turn stops automatic
 * scrolling and selects the line at the bias point; a three-second single-shot timer then drops
 * the selection and scrolls back. Changes to the model, style, size or updateFlag each rebuild the
 * layout before the playing line is recomputed.
 */
#include "widget/lyric/karaoke_lyric_view.h"

#include <QEasingCurve>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QQuickWindow>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace {

QFont fontOf(const LyricTextStyle& s) {
  QFont f;
  // The pixel size is at least 1 and the weight is clamped to 100..900, so a zero or out-of-range
  // style still yields a font.
  f.setPixelSize(std::max(1, int(s.size)));
  f.setWeight(QFont::Weight(std::clamp(s.weight, 100, 900)));
  return f;
}

double heightOf(const LyricTextStyle& s) {
  // Takes the taller of the font's natural line and size × lineHeight: size 20 with lineHeight 1.5
  // gives 30, unless the metrics are taller.
  return std::max(QFontMetricsF(fontOf(s)).height(), s.size * s.lineHeight);
}

constexpr int kHandScrollHoldMs = 3000;

}  // namespace

double KaraokeLyricView::LineBox::height() const {
  return mainHeight + extHeight;
}

KaraokeLyricView::KaraokeLyricView(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  // No buttons are accepted until setInteractive(true), so clicks pass through the item.
  setAcceptedMouseButtons(Qt::NoButton);
  m_scroll.setDuration(300);
  m_scroll.setEasingCurve(QEasingCurve::InOutCubic);
  // The scroll animation drives m_offset, and each step repaints.
  connect(&m_scroll, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    m_offset = v.toDouble();
    update();
  });
  m_handTimer.setSingleShot(true);
  m_handTimer.setInterval(kHandScrollHoldMs);
  connect(&m_handTimer, &QTimer::timeout, this, &KaraokeLyricView::dismissSelection);
}

void KaraokeLyricView::setModel(LyricLineModel* model) {
  if (m_model == model) return;
  if (m_model) disconnect(m_model, nullptr, this, nullptr);
  m_model = model;
  if (m_model)
    connect(m_model, &LyricLineModel::linesChanged, this, [this] {
      // Old row indices no longer match the new lines, so the selection and hand scrolling are
      // dropped before the layout is rebuilt.
      m_selectedIndex = -1;
      m_handScrolling = false;
      relayout();
      updatePlaying(false);
      emit selectionChanged();
    });
  relayout();
  updatePlaying(false);
  emit modelChanged();
}

void KaraokeLyricView::setLyricStyle(LyricStyle* style) {
  if (m_style == style) return;
  if (m_style) disconnect(m_style, nullptr, this, nullptr);
  m_style = style;
  if (m_style)
    connect(m_style, &LyricStyle::styleChanged, this, [this] {
      relayout();
      updatePlaying(false);
    });
  relayout();
  updatePlaying(false);
  emit lyricStyleChanged();
}

void KaraokeLyricView::setPosition(double ms) {
  // Truncated to whole milliseconds, so changes under 1 ms are ignored; the true argument lets the
  // scroll animate when the playing line changes.
  const qint64 p = qint64(ms);
  if (p == m_position) return;
  m_position = p;
  updatePlaying(true);
  update();
  emit positionChanged();
}

void KaraokeLyricView::setPlaying(bool playing) {
  if (playing == m_playing) return;
  m_playing = playing;
  update();
  emit playingChanged();
}

void KaraokeLyricView::setUpdateFlag(int flag) {
  if (flag == m_updateFlag) return;
  m_updateFlag = flag;
  relayout();
  updatePlaying(false);
  emit updateFlagChanged();
}

void KaraokeLyricView::setEmptyText(const QString& text) {
  if (text == m_emptyText) return;
  m_emptyText = text;
  update();
  emit emptyTextChanged();
}

void KaraokeLyricView::setInteractive(bool interactive) {
  if (interactive == m_interactive) return;
  m_interactive = interactive;
  // Left-button presses and releases reach the item only while interactive.
  setAcceptedMouseButtons(interactive ? Qt::LeftButton : Qt::NoButton);
  emit interactiveChanged();
}

void KaraokeLyricView::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
  if (newGeometry.size() != oldGeometry.size()) {
    relayout();
    updatePlaying(false);
  }
}

void KaraokeLyricView::relayout() {
  m_boxes.clear();
  if (!m_model || !m_style) {
    update();
    return;
  }
  double top = 0;
  const int n = m_model->count();
  for (int i = 0; i < n; ++i) {
    LineBox b;
    // Every line except the first has a gap before it, and top accumulates gaps and heights.
    b.gapBefore = i > 0 ? m_style->lineGap : 0;
    top += b.gapBefore;
    b.top = top;
    // Sizes as the playing line, so that a line does not jump when it
    // starts playing (its style may be larger).
    b.mainHeight = heightOf(m_style->playingMainTextStyle());
    if (m_style->showExt && m_model->hasExt(i))
      b.extHeight = m_style->extGap + heightOf(m_style->playingExtTextStyle());
    top += b.height();
    m_boxes.push_back(b);
  }
  update();
}

double KaraokeLyricView::targetOffsetFor(int index) const {
  if (index < 0 || index >= int(m_boxes.size()) || !m_style) return 0;
  const LineBox& b = m_boxes[index];
  // For a box top of 300, mainHeight 40, view height 400 and bias 0.4, this gives 300 + 20 - 160 =
  // 160. An index out of range, such as -1 before the first line, gives 0.
  return b.top + b.mainHeight / 2 - height() * m_style->playingLineBias;
}

void KaraokeLyricView::scrollTo(double offset, bool animate) {
  // Stopped first, so a running animation cannot overwrite the new offset.
  m_scroll.stop();
  if (!animate) {
    m_offset = offset;
    update();
    return;
  }
  m_scroll.setStartValue(m_offset);
  m_scroll.setEndValue(offset);
  m_scroll.start();
}

void KaraokeLyricView::updatePlaying(bool animate) {
  const int index = m_model ? m_model->playingIndex(m_position) : -1;
  const bool changed = index != m_playingIndex;
  m_playingIndex = index;
  const bool unlimited = m_style && m_style->maxLines < 0;
  if (unlimited && !m_handScrolling) {
    // Nothing scrolls in fixed-lines mode or while hand scrolling. It animates only when asked to
    // and the index really changed; a non-animated call always snaps, which realigns the view
    // after a relayout.
    if (changed || !animate) scrollTo(targetOffsetFor(index), animate && changed);
  }
  if (changed) emit playingIndexChanged();
}

qint64 KaraokeLyricView::startOfSelected() const {
  return m_model ? m_model->startOf(m_selectedIndex) : 0;
}

double KaraokeLyricView::selectedLineY() const {
  if (m_selectedIndex < 0 || m_selectedIndex >= int(m_boxes.size())) return -1;
  const LineBox& b = m_boxes[m_selectedIndex];
  // The selected line's centre in view coordinates, or -1 when nothing is selected.
  return b.top + b.mainHeight / 2 - m_offset;
}

void KaraokeLyricView::dismissSelection() {
  m_handTimer.stop();
  // With nothing selected, a timer firing neither scrolls nor emits.
  const bool had = m_selectedIndex >= 0 || m_handScrolling;
  m_handScrolling = false;
  m_selectedIndex = -1;
  if (had) {
    scrollTo(targetOffsetFor(m_playingIndex), true);
    emit selectionChanged();
  }
}

int KaraokeLyricView::lineAt(double y) const {
  if (!m_style || m_style->maxLines >= 0) {
    // Fixed lines: the playing line and the one after.
    if (m_playingIndex < 0) return -1;
    // In fixed-lines mode, the upper half maps to the playing line and the lower half to the next
    // one, clamped to the last line.
    return y < height() / 2 ? m_playingIndex
                            : std::min(m_playingIndex + 1, int(m_boxes.size()) - 1);
  }
  const double contentY = y + m_offset;
  for (int i = 0; i < int(m_boxes.size()); ++i) {
    const LineBox& b = m_boxes[i];
    // Each line's hit range reaches half a gap beyond it on both sides, so a click between two
    // lines goes to the nearer one.
    if (contentY >= b.top - b.gapBefore / 2 && contentY < b.top + b.height() + m_style->lineGap / 2)
      return i;
  }
  return -1;
}

void KaraokeLyricView::mousePressEvent(QMouseEvent* event) {
  m_pressAt = event->position();
  event->accept();
}

void KaraokeLyricView::mouseReleaseEvent(QMouseEvent* event) {
  // A move of more than 6 pixels (Manhattan) between press and release counts as a drag, not a
  // click.
  if ((event->position() - m_pressAt).manhattanLength() > 6 || !m_model) return;
  const int i = lineAt(event->position().y());
  if (i >= 0) emit lineClicked(double(m_model->startOf(i)));
}

void KaraokeLyricView::wheelEvent(QWheelEvent* event) {
  if (!m_interactive || !m_style || m_style->maxLines >= 0 || m_boxes.empty()) {
    event->ignore();
    return;
  }
  m_scroll.stop();
  m_handScrolling = true;
  const double dy =
      event->pixelDelta().isNull() ? -event->angleDelta().y() / 2.0 : -event->pixelDelta().y();
  const double maxOffset = targetOffsetFor(int(m_boxes.size()) - 1);
  // The offset stays between the ones that put the first and the last line at the bias point.
  m_offset = std::clamp(m_offset + dy, targetOffsetFor(0), maxOffset);
  // The line at the middle is selected.
  const double middle = m_offset + height() * m_style->playingLineBias;
  int best = -1;
  double bestDistance = 1e18;
  for (int i = 0; i < int(m_boxes.size()); ++i) {
    // Picks the line whose centre lies nearest the bias point; on a tie, the earlier line is kept.
    const double d = std::abs(m_boxes[i].top + m_boxes[i].mainHeight / 2 - middle);
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
    }
  }
  m_selectedIndex = best;
  // Restarted on every wheel event, so the selection lasts three seconds after the last turn.
  m_handTimer.start();
  update();
  emit selectionChanged();
  event->accept();
}

void KaraokeLyricView::drawLine(QPainter* p, int index, double top, bool playingLine,
                                bool drawExt) {
  const LyricStyle& st = *m_style;
  const LyricTextStyle main = playingLine ? st.playingMainTextStyle() : st.otherMainTextStyle();
  const QRectF area(st.padding.left(), 0, width() - st.padding.left() - st.padding.right(),
                    height());
  const QString text = m_model->mainText(index);
  const QFont font = fontOf(main);
  const QFontMetricsF fm(font);
  const double lineH = m_boxes.empty() ? heightOf(main) : m_boxes[index].mainHeight;
  const double textW = fm.horizontalAdvance(text);
  double x =
      st.align == LyricStyle::Align::center ? area.x() + (area.width() - textW) / 2 : area.x();
  double fillX = 0;
  if (playingLine) {
    const double fill = m_model->fill(index, m_position);
    const int whole = int(fill);
    const double prefix = fm.horizontalAdvance(text.left(whole));
    const double next = fm.horizontalAdvance(text.left(std::min(int(text.size()), whole + 1)));
    // The fill's whole part counts characters and its fraction spans the next one: fill 2.5 with
    // prefix widths 40 and 60 gives fillX 50.
    fillX = prefix + (next - prefix) * (fill - whole);
    // A line wider than the view keeps the sung part in sight.
    if (textW > area.width()) {
      x = area.x();
      // Once the fill passes 70% of the area, the text slides left by the overshoot, but never
      // past its right end. For example, area 300, text 500 and fillX 260 give a shift of 50.
      if (fillX > area.width() * 0.7)
        x -= std::min(textW - area.width(), fillX - area.width() * 0.7);
    }
  }
  // Centres the glyphs vertically in the line box; the baseline adds the ascent.
  const double baseY = top + (lineH - fm.height()) / 2 + fm.ascent();
  p->setFont(font);
  p->save();
  p->setClipRect(area.adjusted(-1, 0, 1, 0));
  if (main.shadow) {
    p->setPen(main.shadowColor);
    p->drawText(QPointF(x, baseY) + main.shadowOffset, text);
  }
  p->setPen(main.color);
  p->drawText(QPointF(x, baseY), text);
  if (playingLine && fillX > 0) {
    // The highlight: a shadow-free copy over the line, clipped to the fill.
    p->setClipRect(QRectF(x, top, fillX, lineH).intersected(area.adjusted(-1, -1e6, 1, 1e6)));
    p->setPen(st.highlightColor);
    p->drawText(QPointF(x, baseY), text);
  }
  // restore() drops the clip, so the ext text below is drawn unclipped.
  p->restore();
  if (drawExt && st.showExt && m_model->hasExt(index)) {
    const LyricTextStyle ext = playingLine ? st.playingExtTextStyle() : st.otherExtTextStyle();
    const QFont ef = fontOf(ext);
    const QFontMetricsF em(ef);
    const QString et = m_model->extText(index);
    const double ew = em.horizontalAdvance(et);
    const double ex =
        st.align == LyricStyle::Align::center ? area.x() + (area.width() - ew) / 2 : area.x();
    const double ey = top + lineH + st.extGap + em.ascent();
    p->setFont(ef);
    if (ext.shadow) {
      p->setPen(ext.shadowColor);
      p->drawText(QPointF(ex, ey) + ext.shadowOffset, et);
    }
    p->setPen(ext.color);
    p->drawText(QPointF(ex, ey), et);
  }
}

void KaraokeLyricView::setFadeEdges(bool fade) {
  if (fade == m_fadeEdges) return;
  m_fadeEdges = fade;
  update();
  emit fadeEdgesChanged();
}

void KaraokeLyricView::paint(QPainter* painter) {
  if (!m_style) return;
  if (!m_fadeEdges || width() <= 0 || height() <= 0) {
    paintLines(painter);
    return;
  }
  // The fade needs an offscreen image; sizing it at the device pixel ratio keeps it as sharp as
  // direct painting.
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  QImage img(QSize(int(std::ceil(width() * dpr)), int(std::ceil(height() * dpr))),
             QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(dpr);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    p.setRenderHints(painter->renderHints());
    paintLines(&p);
    QLinearGradient mask(0, 0, 0, height());
    mask.setColorAt(0, Qt::transparent);
    mask.setColorAt(0.1, Qt::transparent);
    mask.setColorAt(0.2, Qt::black);
    mask.setColorAt(0.7, Qt::black);
    mask.setColorAt(1.0, Qt::transparent);
    // DestinationIn keeps the drawn pixels scaled by the mask's alpha: the top 10% is hidden, it
    // fades in up to 20%, stays full to 70%, and fades out toward the bottom.
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    p.fillRect(QRectF(0, 0, width(), height()), mask);
  }
  painter->drawImage(QRectF(0, 0, width(), height()), img);
}

void KaraokeLyricView::paintLines(QPainter* p) {
  p->setRenderHint(QPainter::TextAntialiasing);
  if (!m_model || m_model->isEmpty()) {
    const LyricTextStyle s = m_style->otherMainTextStyle();
    p->setFont(fontOf(s));
    p->setPen(s.color);
    p->drawText(boundingRect(), Qt::AlignCenter, m_emptyText);
    return;
  }
  if (m_style->maxLines >= 0) {
    double top = 0;
    int drawn = 0;
    // Starts at the playing line, or at 0 before the first, and draws at most maxLines lines.
    for (int i = std::max(0, m_playingIndex); i < m_model->count() && drawn < m_style->maxLines;
         ++i) {
      if (i > 0) top += m_style->lineGap;
      // The last allowed line is drawn without its ext text, and its ext height is not counted.
      const bool lastOfLimit = drawn + 1 == m_style->maxLines;
      drawLine(p, i, top, i == m_playingIndex, !lastOfLimit);
      const double h = m_boxes[i].mainHeight + (lastOfLimit ? 0 : m_boxes[i].extHeight);
      top += h;
      ++drawn;
      // A line taller than half the view ends the list after it is drawn.
      if (h > height() / 2) break;
    }
    return;
  }
  for (int i = 0; i < int(m_boxes.size()); ++i) {
    const double top = m_boxes[i].top - m_offset;
    // Lines entirely above or below the view are skipped.
    if (top + m_boxes[i].height() < 0 || top > height()) continue;
    drawLine(p, i, top, i == m_playingIndex, true);
  }
}
