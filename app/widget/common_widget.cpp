#include "widget/common_widget.h"

#include <QFile>

#include "theme/skin_color.h"
#include "utils/string_extension.h"
#include "widget/disable_acrylic.h"
#include "widget/image_load_view.h"
#include "widget/loader.h"
#include "widget/marquee.h"
#include "widget/material_indicator.h"
#include "widget/richtext_with_color.h"
#include "widget/toast_placement.h"

namespace common_widget {

CircleBtnGeometry circleBtn(std::optional<double> size) {
  if (!size) return {33, 17};
  return {*size, *size / 2};
}

HoverBtnStyle hoverColorBtn(std::optional<double> radius, std::optional<quint32> hoverColor,
                            bool isDark) {
  HoverBtnStyle s;
  s.radius = radius.value_or(16);
  s.hoverColor = hoverColor.value_or(isDark ? 0x14FFFFFF : 0x0F000000);
  return s;
}

quint32 buttonStateColor(unsigned states, quint32 md4) {
  if (states & (Pressed | Hovered)) return md4;
  return 0;
}

QString bundledImage(const QString& name) {
  if (name.isEmpty() || name.contains(QLatin1String("..")) || name.startsWith(QLatin1Char('/')) ||
      name.contains(QLatin1Char(':')) || name.contains(QLatin1Char('\\')))
    return {};
  QString file = name;
  if (file.endsWith(QLatin1String(".webp"))) {
    file.chop(5);
    file += QLatin1String(".svg");
  }
  const QString path = QStringLiteral(":/lirra/assets/images/") + file;
  return QFile::exists(path) ? QStringLiteral("qrc") + path : QString();
}

}  // namespace common_widget

namespace {
std::optional<double> number(const QVariant& v) {
  if (!v.isValid() || v.isNull()) return std::nullopt;
  bool ok = false;
  const double d = v.toDouble(&ok);
  return ok ? std::optional<double>(d) : std::nullopt;
}
}  // namespace

CommonWidget* CommonWidget::instance() {
  static CommonWidget* w = new CommonWidget();
  return w;
}

QVariantMap CommonWidget::circleBtn(const QVariant& size) const {
  const auto g = common_widget::circleBtn(number(size));
  return {{"size", g.size}, {"radius", g.radius}};
}

QVariantMap CommonWidget::hoverColorBtn(const QVariant& radius, const QVariant& hoverColor) const {
  std::optional<quint32> color;
  if (hoverColor.isValid() && !hoverColor.isNull()) color = hoverColor.value<QColor>().rgba();
  const auto s = common_widget::hoverColorBtn(number(radius), color, SkinColors::dark());
  return {{"radius", s.radius}, {"hoverColor", QColor::fromRgba(s.hoverColor)}};
}

QColor CommonWidget::buttonStateColor(bool hovered, bool pressed) const {
  const unsigned states = (hovered ? unsigned(common_widget::Hovered) : 0u) |
                          (pressed ? unsigned(common_widget::Pressed) : 0u);
  return QColor::fromRgba(common_widget::buttonStateColor(states, skin_color::MD4()));
}

QVariantMap CommonWidget::toastPlacement(bool modal, int gravity, double overlayHeight) const {
  const ToastPlacement p = ToastPlacement::of(modal, gravity, overlayHeight);
  return {{"bandTop", p.bandTop}, {"bandHeight", p.bandHeight}, {"takesTaps", p.takesTaps}};
}

QString CommonWidget::highlight(const QString& text, const QString& keyword, const QColor& normal,
                                const QColor& highlighted) const {
  return RichTextWithColor::styledText(text, keyword, normal.name(QColor::HexArgb),
                                       highlighted.name(QColor::HexArgb));
}

QVariantMap CommonWidget::indicatorRect(double tabWidth, double tabHeight, double height,
                                        double horizontalPadding, double width) const {
  MaterialIndicator m;
  m.height = height;
  m.horizontalPadding = horizontalPadding;
  m.width = width;
  const QRectF r = m.paintRect(0, 0, tabWidth, tabHeight);
  return {{"x", r.x()}, {"y", r.y()}, {"width", r.width()}, {"height", r.height()}};
}

QString CommonWidget::imageSource(const QString& source) const {
  return ImageLoadViewRules::resolve(source).toString();
}

QString CommonWidget::shownText(const QString& text) const {
  return StringExt::shownText(text);
}

QString CommonWidget::errorMessage(const QString& m) const {
  return LoaderTexts::errorMessage(m);
}
QString CommonWidget::retryButton(const QString& t) const {
  return LoaderTexts::retryButton(t);
}
QString CommonWidget::noDataMessage(const QString& m) const {
  return LoaderTexts::noDataMessage(m);
}
QString CommonWidget::pSrc(const QString& p, const QString& n) const {
  return LoaderTexts::pSrc(p, n);
}
bool CommonWidget::shouldScroll(double t, double m) const {
  return MarqueeRules::shouldScroll(t, m);
}

QObject* CommonWidget::disableAcrylicOf(QQuickItem* view) const {
  return DisableAcrylic::of(view);
}
