#pragma once

// The keyword highlight of RichTextWithColorLessWidget: the text split into
// runs, normal or highlighted, every occurrence of the keyword (taken
// literally, any case) highlighted with the text's own characters. Every run
// has a zero-width space after each character but line feeds, so that a long
// line can be cut anywhere. An empty keyword gives the whole text as one
// normal run.

#include <QList>
#include <QString>

struct TextRun {
  QString text;
  bool highlighted = false;
  bool operator==(const TextRun& o) const { return text == o.text && highlighted == o.highlighted; }
};

namespace RichTextWithColor {
// The runs before the word breaks are inserted.
QList<TextRun> runs(const QString& text, const QString& keyword);
// runs() with Utils::breakWord applied to each run.
QList<TextRun> getRichTextContent(const QString& text, const QString& keyword);
// The runs as styled text for a QML Text (HTML-escaped; highlighted runs in
// highlightColor, normal ones in normalColor).
QString styledText(const QString& text, const QString& keyword, const QString& normalColor,
                   const QString& highlightColor);
}  // namespace RichTextWithColor
