#include "utils/utils.h"

#include <QFontMetricsF>
#include <QUuid>

#include "utils/debug_print.h"
#include "utils/format_error.h"

namespace {
double gWidth = 0;
double gHeight = 0;
std::function<void(const QString&)> gToastPresenter;
}  // namespace

double Utils::width() {
  return gWidth;
}

double Utils::height() {
  return gHeight;
}

void Utils::setSize(double width, double height) {
  gWidth = width;
  gHeight = height;
}

void Utils::showToast(const QString& text) {
  const std::function<void(const QString&)> presenter = gToastPresenter;
  if (!presenter) {
    lrLogError("utils", "toast", QStringLiteral("no toast presenter installed: ") + text);
    return;
  }
  presenter(text);
}

void Utils::setToastPresenter(std::function<void(const QString&)> presenter) {
  gToastPresenter = std::move(presenter);
}

QString Utils::breakWord(const QString& text) {
  if (text.isEmpty()) return text;
  QString out;
  out.reserve(text.size() * 2);
  for (QChar c : text) {
    out += c;
    if (c != QLatin1Char('\n')) out += QChar(0x200B);
  }
  return out;
}

bool Utils::didExceedMaxLines(const QString& text, const QFont& font, double maxWidth) {
  return QFontMetricsF(font).horizontalAdvance(text) > maxWidth;
}

QSizeF Utils::getTextSize(const QString& text, double maxWidth) {
  QFont font;
  font.setPixelSize(14);
  QFontMetricsF fm(font);
  const QString shown = fm.elidedText(text, Qt::ElideRight, maxWidth);
  return {std::min(fm.horizontalAdvance(shown), maxWidth), fm.height()};
}

QString Utils::getRomeNum(int index) {
  if (index <= 0 || index > 10) return QString("");
  return QString(QChar(0x2160 + index - 1));
}

QString Utils::formatHHMMSS(qint64 seconds) {
  const qint64 h = seconds / 3600;
  const qint64 m = (seconds % 3600) / 60;
  const qint64 s = seconds % 60;
  if (h == 0) return QString::asprintf("%02lld:%02lld", m, s);
  return QString::asprintf("%02lld:%02lld:%02lld", h, m, s);
}

bool Utils::isAsset(const QString& path) {
  return !path.isEmpty() && !path.startsWith(QLatin1String("http"), Qt::CaseInsensitive);
}

QString generateRandomDeviceId() {
  return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

qint64 hexToInt(const QString& text) {
  const qsizetype n = text.size();
  quint64 sum = 0;
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = text.at(i);
    int digit;
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
      digit = c.unicode() - '0';
    else if (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
      digit = c.unicode() - 'a' + 10;
    else if (c >= QLatin1Char('A') && c <= QLatin1Char('F'))
      digit = c.unicode() - 'A' + 10;
    else
      throw FormatError("Invalid hexadecimal value");
    const qsizetype power = n - 1 - i;  // in hex digits
    if (power < 16) sum += static_cast<quint64>(digit) << (4 * power);
  }
  return static_cast<qint64>(sum);
}
