#pragma once

// Text helpers. An absent text is a null QString (QString()); an empty text is
// QString(""), both count as empty below.

#include <QString>

namespace StringExt {

// Absent, empty, or exactly "null".
bool isEmptyOrNull(const QString& text);
// The empty text when isEmptyOrNull, else the text.
QString validate(const QString& text);
// validate() is non-empty and holds only the characters 0-9.
bool isDigit(const QString& text);
// The decimal value when isDigit, else 0.
qint64 toInt(const QString& text);
// Each blank-separated part with an upper-case first character and the rest
// lower case; runs of blanks are kept.
QString capitalizeEachWord(const QString& text);
// A text as a view shows it on one line: at most kMaxShownChars characters,
// the rest cut with "…", so that what laying it out, measuring and scrolling
// it cost does not grow with a service's text (a 100,000-character title).
inline constexpr qsizetype kMaxShownChars = 256;
QString shownText(const QString& text);
// Shows the text as a toast (Utils::showToast) unless isEmptyOrNull or the
// home window's body is not shown.
void toast(const QString& text);

}  // namespace StringExt
