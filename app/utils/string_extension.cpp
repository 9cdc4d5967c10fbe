/*
 * Small QString helpers that treat the literal text "null" like an empty value, parse digit-only
 * text, capitalise words, show toasts, and cut long text at a surrogate-safe point.
 */
#include "utils/string_extension.h"

#include "utils/utils.h"

#include <QStringList>

namespace StringExt {

bool isEmptyOrNull(const QString& text) {
  return text.isEmpty() || text == QLatin1String("null");
}

QString validate(const QString& text) {
  return isEmptyOrNull(text) ? QString("") : text;
}

bool isDigit(const QString& text) {
  const QString v = validate(text);
  if (v.isEmpty()) return false;
  for (QChar c : v) {
    // Only ASCII digits pass, so a sign, a space or a full-width digit makes the result false.
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  }
  return true;
}

qint64 toInt(const QString& text) {
  if (!isDigit(text)) return 0;
  bool ok = false;
  const qint64 n = validate(text).toLongLong(&ok);
  // A digit string too long for qint64 makes the parse fail, which yields 0.
  return ok ? n : 0;
}

QString capitalizeEachWord(const QString& text) {
  const QString v = validate(text);
  if (v.isEmpty()) return QString("");
  QStringList parts = v.split(QLatin1Char(' '));
  for (QString& p : parts) {
    // "hELLO wORLD" becomes "Hello World". Empty parts from doubled blanks are left as they are.
    if (!p.isEmpty()) p = p.left(1).toUpper() + p.mid(1).toLower();
  }
  return parts.join(QLatin1Char(' '));
}

void toast(const QString& text) {
  if (!isEmptyOrNull(text)) Utils::showToast(text);
}

QString shownText(const QString& text) {
  if (text.size() <= kMaxShownChars) return text;
  // Not inside a surrogate pair.
  qsizetype cut = kMaxShownChars;
  // If character 255 is the first half of a surrogate pair, the cut moves back one so the pair
  // stays whole, giving 255 characters plus the ellipsis.
  if (text.at(cut - 1).isHighSurrogate()) --cut;
  return text.left(cut) + QChar(0x2026);
}

}  // namespace StringExt
