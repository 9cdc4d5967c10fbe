/*
 * Answers the lyric view's timing questions from the stored lines. startOf and endOf give each
 * line's time range, playingIndex scans those ranges for a position, and fill turns a position
 * into covered code units of one line. The text getters convert the stored UTF-16 strings, giving
 * an empty QString for a bad index or absent text.
 */
#include "widget/lyric/lyric_line_model.h"

#include <algorithm>

LyricLineModel::LyricLineModel(QObject* parent) : QObject(parent) {}

void LyricLineModel::setLines(std::vector<LyricLine> lines) {
  m_lines = std::move(lines);
  emit linesChanged();
}

qint64 LyricLineModel::startOf(int index) const {
  // A bad index, or a line without a start time, counts as 0 ms.
  if (index < 0 || index >= count()) return 0;
  return m_lines[index].startTime.value_or(0);
}

qint64 LyricLineModel::endOf(int index) const {
  if (index < 0 || index >= count()) return 0;
  // A following line that starts earlier than this one gives an end before the start, a range that
  // contains no position.
  if (index + 1 < count()) return startOf(index + 1);
  const LyricLine& l = m_lines[index];
  if (l.spanList && !l.spanList->empty()) return l.spanList->back().end;
  return startOf(index) + kLastLineWithoutSpansMs;
}

int LyricLineModel::playingIndex(qint64 position) const {
  if (m_lines.empty()) return -1;
  // Linear scan; where ranges overlap, the lower index wins.
  for (int i = 0; i < count(); ++i)
    if (startOf(i) <= position && position < endOf(i)) return i;
  const int last = count() - 1;
  return position >= endOf(last) ? last : 0;
}

double LyricLineModel::fill(int index, qint64 position) const {
  if (index < 0 || index >= count()) return 0;
  const LyricLine& l = m_lines[index];
  const double length = l.mainText ? double(l.mainText->size()) : 0;
  if (l.spanList && !l.spanList->empty()) {
    double covered = 0;
    for (const LyricSpan& s : *l.spanList) {
      if (position >= s.end) {
        covered = s.index + s.length;
      } else if (position >= s.start) {
        const double span = double(s.end - s.start);
        // Example: a span with index 0, length 3, from 1000 to 1600 ms, at position 1300 gives
        // part 0.5 and covers 1.5 units. A zero-length span counts as fully sung.
        const double part = span > 0 ? double(position - s.start) / span : 1;
        covered = s.index + s.length * std::clamp(part, 0.0, 1.0);
        break;
      } else {
        break;
      }
    }
    return std::clamp(covered, 0.0, length);
  }
  const qint64 start = startOf(index);
  const qint64 end = endOf(index);
  // An empty or reversed range jumps straight from 0 to the whole text at the line's start.
  if (end <= start) return position >= start ? length : 0;
  return length * std::clamp(double(position - start) / double(end - start), 0.0, 1.0);
}

QString LyricLineModel::mainText(int index) const {
  if (index < 0 || index >= count() || !m_lines[index].mainText) return QString();
  return QString::fromStdU16String(*m_lines[index].mainText);
}

QString LyricLineModel::extText(int index) const {
  if (index < 0 || index >= count() || !m_lines[index].extText) return QString();
  return QString::fromStdU16String(*m_lines[index].extText);
}

bool LyricLineModel::hasExt(int index) const {
  return !extText(index).isEmpty();
}
