#pragma once

// LyricLineModel: the lines a karaoke lyric view draws, and the timing rules
// of the view: which line is playing at a position and how far its karaoke
// fill has run.
//
// A line lasts from its start time to the next line's start; the last line
// lasts to the end of its last word span, or 5000 ms after its start when it
// has no word spans. The playing line is the first line whose span contains
// the position; when none does, it is the last line if the position is past
// the last line's end, else the first line.
//
// The fill of the playing line runs word by word when the line has word
// timings (a word fills over its own start..end), else across the whole line
// during the line's time. fill() counts UTF-16 code units of the main text,
// a fractional count inside the word being sung.

#include <QObject>
#include <QString>
#include <vector>

#include "data/lyric_data.h"

class LyricLineModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY linesChanged)
 public:
  static constexpr qint64 kLastLineWithoutSpansMs = 5000;

  explicit LyricLineModel(QObject* parent = nullptr);

  void setLines(std::vector<LyricLine> lines);
  const std::vector<LyricLine>& lines() const { return m_lines; }
  int count() const { return int(m_lines.size()); }
  bool isEmpty() const { return m_lines.empty(); }

  qint64 startOf(int index) const;
  qint64 endOf(int index) const;
  // -1 for an empty model.
  Q_INVOKABLE int playingIndex(qint64 position) const;
  // Code units of line index's main text covered by the fill at position
  // (0 ... length of the text).
  double fill(int index, qint64 position) const;

  QString mainText(int index) const;
  QString extText(int index) const;
  bool hasExt(int index) const;

 signals:
  void linesChanged();

 private:
  std::vector<LyricLine> m_lines;
};
