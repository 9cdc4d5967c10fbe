#pragma once

// Small shared helpers: the kept main-window size and text and layout helpers
// (Utils), and the top-level helpers generateRandomDeviceId() and hexToInt().

#include <QFont>
#include <QSizeF>
#include <QString>
#include <functional>

class Utils {
 public:
  // The main window's size, 0 x 0 until start-up sets it.
  static double width();
  static double height();
  static void setSize(double width, double height);

  // Shows the text as a toast through the installed presenter: the start-up
  // installs SkinColors::showThemedToast (over the home window's body, theme
  // colour BG2, white text in the dark theme or on the full page, else
  // black; nothing when the home body is not shown). Without a presenter
  // the text goes to the local log as an error.
  static void showToast(const QString& text);
  // Installs the presenter (an empty function removes it).
  static void setToastPresenter(std::function<void(const QString&)> presenter);

  // The text with U+200B after every character except a line feed.
  static QString breakWord(const QString& text);
  // The text laid out on one line in font does not fit in maxWidth.
  static bool didExceedMaxLines(const QString& text, const QFont& font, double maxWidth);
  // The size of the text on one line at font size 14, elided with "...".
  static QSizeF getTextSize(const QString& text, double maxWidth);
  // "" for 0, else the Roman numeral character of 1..10 (U+2160..U+2169).
  static QString getRomeNum(int index);
  // "mm:ss" below one hour, else "hh:mm:ss".
  static QString formatHHMMSS(qint64 seconds);
  // False for the empty text and texts starting with "http" in any case.
  static bool isAsset(const QString& path);
};

// A new random UUID version 4, lower-case 8-4-4-4-12.
QString generateRandomDeviceId();

// Hexadecimal text to a signed 64-bit integer; only the last 16 digits count
// (the sum wraps in two's complement). "" gives 0. Throws FormatError
// "Invalid hexadecimal value" for any other character.
qint64 hexToInt(const QString& text);
