/*
 * Fills in the two concrete lyric styles. Each constructor sets the layout fields, and each
 * text-style getter returns the stored optional style or a fixed default, so unset slots still
 * give a style. applyFont and applyPlayPageStyle overwrite all four slots at once and then emit
 * styleChanged; enableShowExt also stores the flag as a setting.
 */
#include "widget/lyric/lyric_style.h"

#include "utils/sp_util.h"
#include "widget/lyric/desktop_location.h"

namespace {

// The main-text defaults keep lineHeight 1.2; the translation defaults pass 1.0 or 1.1.
LyricTextStyle textStyle(QColor color, double size, int weight, double lineHeight = 1.2) {
  LyricTextStyle s;
  s.color = color;
  s.size = size;
  s.weight = weight;
  s.lineHeight = lineHeight;
  return s;
}

QColor white(double opacity) {
  QColor c(Qt::white);
  // opacity is a fraction from 0 to 1, so white(0.54) is white at 54 % alpha.
  c.setAlphaF(opacity);
  return c;
}

}  // namespace

UIDeskLR::UIDeskLR(QObject* parent) : LyricStyle(parent) {
  lineGap = 4;
  extGap = 4;
  playingLineBias = 0.5;
  align = Align::center;
  maxLines = -1;
}

LyricTextStyle UIDeskLR::playingMainTextStyle() const {
  return playingMain.value_or(textStyle(Qt::white, 28, 600));
}

LyricTextStyle UIDeskLR::playingExtTextStyle() const {
  return playingExt.value_or(textStyle(QColor::fromRgba(0xFFE0E0E0), 14, 400, 1.0));
}

LyricTextStyle UIDeskLR::otherMainTextStyle() const {
  return otherMain.value_or(textStyle(white(0.54), 18, 400));
}

LyricTextStyle UIDeskLR::otherExtTextStyle() const {
  return otherExt.value_or(textStyle(QColor::fromRgba(0xFFE0E0E0), 14, 400, 1.1));
}

LyricTextStyle UIDeskLR::playStyle() {
  LyricTextStyle s = textStyle(QColor::fromRgba(0xFF08F9BF), 16, 700, 1.2);
  s.shadow = true;
  return s;
}

LyricTextStyle UIDeskLR::otherStyle() {
  LyricTextStyle s = textStyle(Qt::white, 16, 700, 1.2);
  s.shadow = true;
  return s;
}

void UIDeskLR::applyFont(int fontSize, const QString& fontColor, bool isOpenFL) {
  showExt = isOpenFL;
  whiteFlag = fontColor == QLatin1String("white");
  // A name themeColor does not resolve gives white, yet whiteFlag, and with it the shadow, is set
  // only for the exact name "white".
  const QColor color = desk_lyric::themeColor(fontColor).value_or(QColor(Qt::white));
  // derive keeps the base's weight and lineHeight (700, 1.2) and replaces colour, size and shadow,
  // so translation lines get the same size as main lines.
  auto derive = [&](LyricTextStyle base) {
    base.color = color;
    base.size = fontSize;
    base.shadow = whiteFlag;
    return base;
  };
  playingMain = derive(playStyle());
  playingExt = derive(playStyle());
  otherMain = derive(otherStyle());
  otherExt = derive(otherStyle());
  emit styleChanged();
}

UILR::UILR(QObject* parent) : LyricStyle(parent) {
  lineGap = 20;
  extGap = 6;
  playingLineBias = 0.5;
  align = Align::left;
  maxLines = -1;
}

LyricTextStyle UILR::playingMainTextStyle() const {
  return playingMain.value_or(textStyle(Qt::white, 18, 600));
}

LyricTextStyle UILR::playingExtTextStyle() const {
  return playingExt.value_or(textStyle(QColor::fromRgba(0xFFE0E0E0), 14, 400, 1.0));
}

LyricTextStyle UILR::otherMainTextStyle() const {
  return otherMain.value_or(textStyle(white(0.6), 16, 400));
}

LyricTextStyle UILR::otherExtTextStyle() const {
  return otherExt.value_or(textStyle(QColor::fromRgba(0xFFE0E0E0), 14, 400, 1.1));
}

void UILR::applyPlayPageStyle(bool isOpenFL) {
  showExt = isOpenFL;
  playingMain = textStyle(Qt::white, 22, 600);
  playingExt = textStyle(Qt::white, 16, 400);
  otherMain = textStyle(white(0.6), 20, 400);
  otherExt = textStyle(white(0.6), 16, 400);
  // 10 on the left, 50 on the right, none at the top and bottom.
  padding = QMarginsF(10, 0, 50, 0);
  playingLineBias = 0.5;
  emit styleChanged();
}

void UILR::enableShowExt(bool enable) {
  showExt = enable;
  // The setting is written before styleChanged, so it already matches when listeners react.
  SpUtil::setBool(QStringLiteral("lyric_open_fl"), enable);
  emit styleChanged();
}
