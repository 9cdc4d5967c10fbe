#pragma once

// The style objects of the karaoke lyric view: LyricStyle is the base the
// view asks (text styles, gaps, bias, alignment, highlight, padding, line
// limit, translations); UIDeskLR is the desktop lyric's, UILR the play
// page's.

#include <QColor>
#include <QMarginsF>
#include <QObject>
#include <QPointF>
#include <optional>

struct LyricTextStyle {
  QColor color = Qt::white;
  double size = 16;
  int weight = 400;
  double lineHeight = 1.2;
  // One shadow or none.
  bool shadow = false;
  QColor shadowColor = QColor(0, 0, 0, 128);
  QPointF shadowOffset = QPointF(0, 1);
  double shadowBlur = 3;

  bool operator==(const LyricTextStyle&) const = default;
};

class LyricStyle : public QObject {
  Q_OBJECT
 public:
  enum class Align { left, center };

  explicit LyricStyle(QObject* parent = nullptr) : QObject(parent) {}

  // The four line styles (the set one, else the style's default).
  virtual LyricTextStyle playingMainTextStyle() const = 0;
  virtual LyricTextStyle playingExtTextStyle() const = 0;
  virtual LyricTextStyle otherMainTextStyle() const = 0;
  virtual LyricTextStyle otherExtTextStyle() const = 0;

  double lineGap = 4;
  double extGap = 4;
  double playingLineBias = 0.5;
  Align align = Align::center;
  QColor highlightColor = QColor::fromRgba(0xFF08F9BF);
  QMarginsF padding;
  // -1: no limit.
  int maxLines = -1;
  bool whiteFlag = false;
  bool showExt = true;

 signals:
  void styleChanged();
};

class UIDeskLR : public LyricStyle {
  Q_OBJECT
 public:
  explicit UIDeskLR(QObject* parent = nullptr);

  LyricTextStyle playingMainTextStyle() const override;
  LyricTextStyle playingExtTextStyle() const override;
  LyricTextStyle otherMainTextStyle() const override;
  LyricTextStyle otherExtTextStyle() const override;

  // The base styles the font refresh copies.
  static LyricTextStyle playStyle();
  static LyricTextStyle otherStyle();
  // The font refresh's part on the style: translations, white flag and the
  // four line styles in the colour (a themeColors name) and size.
  void applyFont(int fontSize, const QString& fontColor, bool isOpenFL);

  std::optional<LyricTextStyle> playingMain, playingExt, otherMain, otherExt;
};

class UILR : public LyricStyle {
  Q_OBJECT
 public:
  explicit UILR(QObject* parent = nullptr);

  LyricTextStyle playingMainTextStyle() const override;
  LyricTextStyle playingExtTextStyle() const override;
  LyricTextStyle otherMainTextStyle() const override;
  LyricTextStyle otherExtTextStyle() const override;

  // The play page's settings (styles, padding, bias).
  void applyPlayPageStyle(bool isOpenFL);
  // Sets the translation flag and stores it as "lyric_open_fl".
  void enableShowExt(bool enable);

  std::optional<LyricTextStyle> playingMain, playingExt, otherMain, otherExt;
};
