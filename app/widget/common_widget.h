#pragma once

// The rules of the small shared controls, for their views ("commonWidget"):
// the round and the rounded hover buttons, the button state colours, the
// toast's placement, the keyword highlight, the tab indicator's bar, the
// image view's sources, the loading views' texts and the list refresher's
// footer. Each rule is a plain function with a QML-facing wrapper.

#include <QColor>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <optional>

namespace common_widget {

struct CircleBtnGeometry {
  double size = 33;
  double radius = 17;
};
// `size` when given (radius size / 2), else 33 with radius 17.
CircleBtnGeometry circleBtn(std::optional<double> size);

struct HoverBtnStyle {
  double radius = 16;
  quint32 hoverColor = 0x0F000000;
};
// radius 16 and, by "isDark", 0x14FFFFFF or 0x0F000000 unless given.
HoverBtnStyle hoverColorBtn(std::optional<double> radius, std::optional<quint32> hoverColor,
                            bool isDark);

// LRButtonStateColor.resolve: MD4 while pressed or hovered, else
// transparent (0).
enum ButtonState : unsigned { Hovered = 1, Focused = 2, Pressed = 4, Selected = 8, Disabled = 16 };
quint32 buttonStateColor(unsigned states, quint32 md4);

// A picture the App carries, by the name the models use: names ending in
// ".webp" are the ".svg" files of assets/images. The qrc address, or empty
// when no such picture is bundled (or the name leaves the folder).
QString bundledImage(const QString& name);

}  // namespace common_widget

class QQuickItem;

class CommonWidget : public QObject {
  Q_OBJECT
 public:
  static CommonWidget* instance();

  // {size, radius}; size undefined (or not a number) for the default.
  Q_INVOKABLE QVariantMap circleBtn(const QVariant& size) const;
  // {radius, hoverColor}
  Q_INVOKABLE QVariantMap hoverColorBtn(const QVariant& radius, const QVariant& hoverColor) const;
  Q_INVOKABLE QColor buttonStateColor(bool hovered, bool pressed) const;

  // The toast's band: {bandTop, bandHeight, fillsBelow, takesTaps}, see
  // ToastPlacement.
  Q_INVOKABLE QVariantMap toastPlacement(bool modal, int gravity, double overlayHeight) const;

  // The keyword highlight as styled text (RichTextWithColorLessWidget).
  Q_INVOKABLE QString highlight(const QString& text, const QString& keyword, const QColor& normal,
                                const QColor& highlighted) const;
  // The tab indicator's bar in the tab: {x, y, width, height}.
  Q_INVOKABLE QVariantMap indicatorRect(double tabWidth, double tabHeight, double height,
                                        double horizontalPadding, double width) const;
  // The image view's URL for a source ("" for the placeholder).
  Q_INVOKABLE QString imageSource(const QString& source) const;
  // DisableAcrylic::of: the nearest enclosing marker of the view, or null.
  Q_INVOKABLE QObject* disableAcrylicOf(QQuickItem* view) const;
  // StringExt::shownText: a one-line text cut to what a view can show.
  Q_INVOKABLE QString shownText(const QString& text) const;
  // The loading views' default texts and the statistics source.
  Q_INVOKABLE QString errorMessage(const QString& message) const;
  Q_INVOKABLE QString retryButton(const QString& text) const;
  Q_INVOKABLE QString noDataMessage(const QString& message) const;
  Q_INVOKABLE QString pSrc(const QString& parentName, const QString& name) const;
  // Whether a text of that width scrolls in that room.
  Q_INVOKABLE bool shouldScroll(double textWidth, double maxWidth) const;

 private:
  CommonWidget() = default;
};
