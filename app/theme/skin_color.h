#pragma once

// Theme colours. Screens never keep themed colours: they read a token of
// skin_color every time they build. Colours are 0xAARRGGBB.
//
// Rules:
//   P  the dark value when "isDark" is set or the full page shows
//      (GlobalConfig::isFullPage), else the light value
//   F  the full-page value on the full page, else dark or light by "isDark"
//   D  (dialogs) dark or light by "isDark" only
//   -  one value in every theme

#include <QString>
#include <QStringList>
#include <optional>

namespace skin_color {

#define LIRRA_SKIN_TOKENS(X)                               \
  X(B1, '-', 0xFF08F9BF, 0xFF08F9BF, 0)                    \
  X(B2, 'P', 0xFF06CB9C, 0xFF05E8B2, 0)                    \
  X(BG2, 'P', 0xFFFBFBFC, 0xFF393939, 0)                   \
  X(C1, 'P', 0xFF000000, 0xFFFFFFFF, 0)                    \
  X(C2, 'P', 0xCC000000, 0xCCFFFFFF, 0)                    \
  X(C3, 'P', 0x99000000, 0x99FFFFFF, 0)                    \
  X(C4, 'P', 0x80000000, 0x80FFFFFF, 0)                    \
  X(C5, 'P', 0x66000000, 0x66FFFFFF, 0)                    \
  X(MD2, 'P', 0x14000000, 0x14FFFFFF, 0)                   \
  X(MD3, 'P', 0x33000000, 0x33FFFFFF, 0)                   \
  X(MD4, 'P', 0x0F000000, 0x14FFFFFF, 0)                   \
  X(MD5, 'P', 0x06000000, 0x06FFFFFF, 0)                   \
  X(PB1, 'P', 0x24000000, 0x1AFFFFFF, 0)                   \
  X(PLAY_BG, 'P', 0xF0F3F4F8, 0xF01F1F1F, 0)               \
  X(PLAYING_DIA_BG2, 'P', 0xFFF2F3F7, 0xFF292929, 0)       \
  X(HOVER_ARROW, 'P', 0x4D000000, 0x4DFFFFFF, 0)           \
  X(LIKE, '-', 0xFFFF444F, 0xFFFF444F, 0)                  \
  X(PN, 'F', 0xFF000000, 0xFF08F9BF, 0xFFFFFFFF)           \
  X(PLAYPAUSE_BK, 'F', 0xFFE4E5EB, 0xFF000000, 0x0AFFFFFF) \
  X(mainThemeColor, '-', 0xFF00F49B, 0xFF00F49B, 0)        \
  X(DIALOG_B1, '-', 0xFF08F9BF, 0xFF08F9BF, 0)             \
  X(DIALOG_B2, 'D', 0xFF06CB9C, 0xFF05E8B2, 0)             \
  X(DIALOG_BG2, 'D', 0xFFFBFBFC, 0xFF292929, 0)            \
  X(DIALOG_C1, 'D', 0xFF000000, 0xFFFFFFFF, 0)             \
  X(DIALOG_C2, 'D', 0xCC000000, 0xCCFFFFFF, 0)             \
  X(DIALOG_C3, 'D', 0x99000000, 0x99FFFFFF, 0)             \
  X(DIALOG_C4, 'D', 0x80000000, 0x80FFFFFF, 0)             \
  X(DIALOG_C5, 'D', 0x66000000, 0x66FFFFFF, 0)             \
  X(DIALOG_MD4, 'D', 0x0F000000, 0x14FFFFFF, 0)            \
  X(DIALOG_MD5, 'D', 0x06000000, 0x06FFFFFF, 0)            \
  X(DIALOG_HOVER_ARROW, 'D', 0x4D000000, 0x4DFFFFFF, 0)

#define LIRRA_DECLARE_TOKEN(name, rule, light, dark, full) quint32 name();
LIRRA_SKIN_TOKENS(LIRRA_DECLARE_TOKEN)
#undef LIRRA_DECLARE_TOKEN

// Every token name, in table order, and the value of one by name (none for an
// unknown name).
QStringList tokenNames();
std::optional<quint32> token(const QString& name);

}  // namespace skin_color

// The toolkit theme data of one theme.
struct ThemeData {
  bool dark = false;
  quint32 primaryColor = 0;
  quint32 primaryColorDark = 0;
  quint32 scaffoldBackground = 0;
  quint32 indicatorColor = 0;
  quint32 hoverColor = 0;
  quint32 highlightColor = 0;
  quint32 textButtonForeground = 0xFFFFFFFF;    // every state, no splash
  quint32 raisedButtonBackground = 0xFF08F9BF;  // every state
  double scrollbarThickness = 6.0;
  quint32 scrollbarThumb = 0;
};

// Interaction states of a tab, as a bit set.
enum TabState : unsigned { TabHovered = 1, TabFocused = 2, TabPressed = 4, TabSelected = 8 };

// How a themed image is to be drawn; QML views bind to these fields.
struct ImageSpec {
  enum Kind { SvgNetwork, SvgAsset, NetworkImage, RasterAsset };
  Kind kind = RasterAsset;
  QString source;  // URL, or asset path under "assets/images/"
  QString fit;     // "contain", "cover" or the caller's
  std::optional<double> width;
  std::optional<double> height;
  std::optional<quint32> tint;  // source-in tint / SVG colour filter
  std::optional<int> memCacheWidth;
};

class SkinColors {
 public:
  // The preference "isDark" (false when absent).
  static bool dark();
  // Stores "isDark" and then fires ThemeChangeEvent (also when nothing could
  // be stored).
  static void changeTheme(bool dark);
  static const ThemeData& lightThemeData();
  static const ThemeData& darkThemeData();
  static const ThemeData& currentTheme();
  // The current theme's hover colour when the states include focused, else
  // none (the tab bar's default applies).
  static std::optional<quint32> tabOverlayColor(unsigned tabStates);

  struct ImageArgs {
    std::optional<quint32> blendColor;
    QString darkAsset;
    QString fit;
    std::optional<double> height;
    std::optional<double> width;
  };
  static ImageSpec imageTheme(const QString& path, const ImageArgs& args = {});
  static ImageSpec imageNoTheme(const QString& path, std::optional<quint32> blendColor = {},
                                std::optional<double> height = {},
                                std::optional<double> width = {});
  static ImageSpec dialogImageTheme();

  // Utils::showToast's presenter, which the start-up installs: the text as
  // a toast over the home window's body (theme colour BG2, white text in
  // the dark theme or on the full page, else black). Nothing when the home
  // body is not shown.
  static void showThemedToast(const QString& text);
};
