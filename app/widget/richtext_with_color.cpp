/*
 * Splits a text into runs around case-insensitive matches of a keyword. It then word-breaks each
 * run and wraps it in a coloured font tag for rich-text display.
 */
#include "widget/richtext_with_color.h"

#include <QRegularExpression>

#include "utils/string_extension.h"
#include "utils/utils.h"

QList<TextRun> RichTextWithColor::runs(const QString& text, const QString& keyword) {
  if (keyword.isEmpty()) return {{text, false}};
  // The keyword is escaped, so characters such as . or * match literally.
  const QRegularExpression pattern(QRegularExpression::escape(keyword),
                                   QRegularExpression::CaseInsensitiveOption);
  const QStringList pieces = text.split(pattern);
  if (pieces.size() < 2) return {{text, false}};
  QList<TextRun> out;
  const qsizetype k = keyword.size();
  qsizetype p = 0;
  // Example: text "abcAbc" with keyword "bc" splits into a, A and an empty piece, giving the runs
  // a, bc (hit), A, bc (hit). Each hit is copied from the text, so it keeps the text's case.
  for (const QString& piece : pieces) {
    const QRegularExpressionMatch m = pattern.match(text, p);
    p = m.hasMatch() ? m.capturedStart() : -1;
    if (p == 0) out.append({text.mid(0, k), true});
    if (!piece.isEmpty()) out.append({piece, false});
    if (p > 0) out.append({text.mid(p, k), true});
    p = p + k;
    if (p < 0) p = text.size();
  }
  return out;
}

QList<TextRun> RichTextWithColor::getRichTextContent(const QString& text, const QString& keyword) {
  QList<TextRun> out = runs(text, keyword);
  for (TextRun& r : out) r.text = Utils::breakWord(r.text);
  return out;
}

QString RichTextWithColor::styledText(const QString& text, const QString& keyword,
                                      const QString& normalColor, const QString& highlightColor) {
  // Run text is HTML-escaped; the colour strings go in as given.
  QString out;
  // One line of a list: what it shows, not what the service sent.
  for (const TextRun& r : getRichTextContent(StringExt::shownText(text), keyword))
    out += QStringLiteral("<font color=\"%1\">%2</font>")
               .arg(r.highlighted ? highlightColor : normalColor, r.text.toHtmlEscaped());
  return out;
}
