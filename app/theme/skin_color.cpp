/*
 * Resolves the app's colour tokens and themed image descriptions from two switches: the persisted
 * dark preference and the full-page mode. The X-macro LIRRA_SKIN_TOKENS is applied three times,
 * turning each (name, rule, light, dark, full) entry into an accessor, a name in tokenNames and a
 * branch of token(), so the three always cover the same set in the same order. The two theme data
 * sets are built once each. The image helpers pick a dark asset, a fit and a cache width from the
 * path and arguments.
 */
#include "theme/skin_color.h"

#include <cmath>

#include "config/global_config.h"
#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "extensions/toast.h"
#include "utils/sp_util.h"
#include "utils/string_extension.h"
#include "utils/utils.h"

namespace {

// Rule 'P' takes the dark value in dark or full-page mode. Rule 'F' takes the full value in
// full-page mode and otherwise follows dark mode. Rule 'D' follows dark mode only, and any other
// letter gives the light value. Both modes are read at each call, so a token's result changes when
// they change.
quint32 resolve(char rule, quint32 light, quint32 dark, quint32 full) {
  const bool isDark = SkinColors::dark();
  switch (rule) {
    case 'P':
      return (isDark || GlobalConfig::isFullPage()) ? dark : light;
    case 'F':
      if (GlobalConfig::isFullPage()) return full;
      return isDark ? dark : light;
    case 'D':
      return isDark ? dark : light;
    default:
      return light;
  }
}

const char* kImageRoot = "assets/images/";

}  // namespace

namespace skin_color {

#define LIRRA_DEFINE_TOKEN(name, rule, light, dark, full) \
  quint32 name() {                                        \
    return resolve(rule, light, dark, full);              \
  }
LIRRA_SKIN_TOKENS(LIRRA_DEFINE_TOKEN)
#undef LIRRA_DEFINE_TOKEN

QStringList tokenNames() {
  QStringList names;
#define LIRRA_NAME_TOKEN(name, rule, light, dark, full) names << QStringLiteral(#name);
  LIRRA_SKIN_TOKENS(LIRRA_NAME_TOKEN)
#undef LIRRA_NAME_TOKEN
  return names;
}

// Compares the name with each token in macro order and returns the first match's current colour;
// unknown names give nullopt.
std::optional<quint32> token(const QString& n) {
#define LIRRA_FIND_TOKEN(name, rule, light, dark, full) \
  if (n == QLatin1String(#name)) return name();
  LIRRA_SKIN_TOKENS(LIRRA_FIND_TOKEN)
#undef LIRRA_FIND_TOKEN
  return std::nullopt;
}

}  // namespace skin_color

bool SkinColors::dark() {
  // The stored preference is read on every call, and false (light) applies when it was never set.
  return SpUtil::getBool("isDark", false);
}

void SkinColors::changeTheme(bool dark) {
  // Storing before firing means ThemeChangeEvent listeners that call dark() already see the new
  // value.
  SpUtil::setBool("isDark", dark);
  eventBus().fire(ThemeChangeEvent());
}

const ThemeData& SkinColors::lightThemeData() {
  // Built on first use and kept for the program's lifetime, so the returned references stay valid.
  static const ThemeData t = [] {
    ThemeData d;
    d.dark = false;
    d.primaryColor = 0xFF08F9BF;
    d.primaryColorDark = 0xFFFFFFFF;
    d.scaffoldBackground = 0xFFE9EAF0;
    d.indicatorColor = 0xFF08F9BF;
    d.hoverColor = 0x0F000000;
    d.highlightColor = 0x00000000;
    d.scrollbarThumb = 0x1A000000;
    return d;
  }();
  return t;
}

const ThemeData& SkinColors::darkThemeData() {
  static const ThemeData t = [] {
    ThemeData d;
    d.dark = true;
    d.primaryColor = 0xFF08F9BF;
    d.primaryColorDark = 0xFF08F9BF;
    d.scaffoldBackground = 0xFF111111;
    d.indicatorColor = 0xFF08F9BF;
    d.hoverColor = 0x14FFFFFF;
    d.highlightColor = 0x00000000;
    d.scrollbarThumb = 0x1AFFFFFF;
    return d;
  }();
  return t;
}

const ThemeData& SkinColors::currentTheme() {
  return dark() ? darkThemeData() : lightThemeData();
}

std::optional<quint32> SkinColors::tabOverlayColor(unsigned tabStates) {
  // Only the focused bit matters; every other tab state gives no overlay.
  if (tabStates & TabFocused) return currentTheme().hoverColor;
  return std::nullopt;
}

ImageSpec SkinColors::imageTheme(const QString& path, const ImageArgs& args) {
  // Full-page mode counts as dark for images, but the dark asset is used only when one is given.
  const bool inDark = dark() || GlobalConfig::isFullPage();
  const bool darkGiven = !StringExt::isEmptyOrNull(args.darkAsset);
  const bool useDark = inDark && darkGiven;
  ImageSpec spec;
  // ".svg" anywhere in the path, not just at its end, selects the vector branch.
  if (path.contains(QLatin1String(".svg"))) {
    spec.fit = args.fit.isEmpty() ? QStringLiteral("contain") : args.fit;
    spec.width = args.width;
    spec.height = args.height;
    spec.tint = args.blendColor;
    if (!Utils::isAsset(path)) {
      spec.kind = ImageSpec::SvgNetwork;
      spec.source = useDark ? args.darkAsset : path;
    } else {
      spec.kind = ImageSpec::SvgAsset;
      // Asset paths are joined to the image root, while network paths are used as given.
      spec.source = kImageRoot + (useDark ? args.darkAsset : path);
    }
    return spec;
  }
  if (!Utils::isAsset(path)) {
    spec.kind = ImageSpec::NetworkImage;
    spec.source = path;
    spec.width = args.width;
    spec.height = args.height;
    spec.fit = args.fit.isEmpty() ? QStringLiteral("cover") : args.fit;
    // Network images are decoded at twice the truncated width: width 40.7 gives a cache width of
    // 80.
    if (args.width) spec.memCacheWidth = 2 * static_cast<int>(std::trunc(*args.width));
    return spec;
  }
  spec.kind = ImageSpec::RasterAsset;
  spec.source = kImageRoot + (useDark ? args.darkAsset : path);
  spec.width = args.width;
  spec.height = args.height;
  // Raster assets keep the caller's fit even when it is empty, unlike the defaults of the other
  // branches.
  spec.fit = args.fit;
  spec.tint = args.blendColor;
  return spec;
}

ImageSpec SkinColors::imageNoTheme(const QString& path, std::optional<quint32> blendColor,
                                   std::optional<double> height, std::optional<double> width) {
  ImageSpec spec;
  // Never swaps in a dark asset: the path always resolves under the image root.
  spec.kind = path.contains(QLatin1String(".svg")) ? ImageSpec::SvgAsset : ImageSpec::RasterAsset;
  spec.source = kImageRoot + path;
  spec.fit = spec.kind == ImageSpec::SvgAsset ? QStringLiteral("contain") : QString();
  spec.tint = blendColor;
  spec.height = height;
  spec.width = width;
  return spec;
}

ImageSpec SkinColors::dialogImageTheme() {
  ImageSpec spec;
  spec.kind = ImageSpec::SvgAsset;
  spec.source = dark() ? QStringLiteral("assets/images/dialog/ic_dialog_close_dark.svg")
                       : QStringLiteral("assets/images/dialog/ic_dialog_close.svg");
  spec.fit = QStringLiteral("contain");
  return spec;
}

void SkinColors::showThemedToast(const QString& text) {
  // Without a root context, no toast is shown.
  if (!GlobalConfig::rootContext()) return;
  // The text colour uses the same dark-or-full-page test as the images; the background comes from
  // the BG2 token.
  const quint32 textColor = (dark() || GlobalConfig::isFullPage()) ? 0xFFFFFFFFu : 0xFF000000u;
  ToastOptions options;
  options.backgroundColor = skin_color::BG2();
  options.textColor = textColor;
  Toast::show(text, options);
}
