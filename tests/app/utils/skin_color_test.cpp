// Theme colour tokens on normal and full pages in both themes, the theme
// data, and the themed image helpers.

#include <gtest/gtest.h>

#include "config/global_config.h"
#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "test_support.h"
#include "theme/skin_color.h"
#include "utils/sp_util.h"

namespace {

using testsupport::syncAwait;

std::string skinHex(quint32 c) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08X", c);
  return buf;
}

class SkinColorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SpUtil::resetForTesting();
    syncAwait(SpUtil::getInstance());
    syncAwait(SpUtil::remove("isDark"));
    GlobalConfig::resetForTesting();
    GlobalConfig::setPageStateProviders({[this] { return page; }, [] { return QString(); },
                                         [this] { return streamEmpty; },
                                         [this] { return playPage; }});
  }
  void TearDown() override {
    GlobalConfig::resetForTesting();
    SpUtil::resetForTesting();
  }
  void setDark(bool dark) { syncAwait(SpUtil::setBool("isDark", dark)); }

  QString page = "discoverPage";
  bool streamEmpty = true;
  bool playPage = false;
};

// The theme table: rule, light, dark, full page.
struct TokenRow {
  const char* name;
  char rule;  // 'P', 'F', 'D' or '-'
  quint32 light, dark, full;
};
const TokenRow kTokens[] = {
    {"B1", '-', 0xFF08F9BF, 0xFF08F9BF, 0},
    {"B2", 'P', 0xFF06CB9C, 0xFF05E8B2, 0},
    {"BG2", 'P', 0xFFFBFBFC, 0xFF393939, 0},
    {"C1", 'P', 0xFF000000, 0xFFFFFFFF, 0},
    {"C2", 'P', 0xCC000000, 0xCCFFFFFF, 0},
    {"C3", 'P', 0x99000000, 0x99FFFFFF, 0},
    {"C4", 'P', 0x80000000, 0x80FFFFFF, 0},
    {"C5", 'P', 0x66000000, 0x66FFFFFF, 0},
    {"MD2", 'P', 0x14000000, 0x14FFFFFF, 0},
    {"MD3", 'P', 0x33000000, 0x33FFFFFF, 0},
    {"MD4", 'P', 0x0F000000, 0x14FFFFFF, 0},
    {"MD5", 'P', 0x06000000, 0x06FFFFFF, 0},
    {"PB1", 'P', 0x24000000, 0x1AFFFFFF, 0},
    {"PLAY_BG", 'P', 0xF0F3F4F8, 0xF01F1F1F, 0},
    {"PLAYING_DIA_BG2", 'P', 0xFFF2F3F7, 0xFF292929, 0},
    {"HOVER_ARROW", 'P', 0x4D000000, 0x4DFFFFFF, 0},
    {"LIKE", '-', 0xFFFF444F, 0xFFFF444F, 0},
    {"PN", 'F', 0xFF000000, 0xFF08F9BF, 0xFFFFFFFF},
    {"PLAYPAUSE_BK", 'F', 0xFFE4E5EB, 0xFF000000, 0x0AFFFFFF},
    {"mainThemeColor", '-', 0xFF00F49B, 0xFF00F49B, 0},
    {"DIALOG_B1", '-', 0xFF08F9BF, 0xFF08F9BF, 0},
    {"DIALOG_B2", 'D', 0xFF06CB9C, 0xFF05E8B2, 0},
    {"DIALOG_BG2", 'D', 0xFFFBFBFC, 0xFF292929, 0},
    {"DIALOG_C1", 'D', 0xFF000000, 0xFFFFFFFF, 0},
    {"DIALOG_C2", 'D', 0xCC000000, 0xCCFFFFFF, 0},
    {"DIALOG_C3", 'D', 0x99000000, 0x99FFFFFF, 0},
    {"DIALOG_C4", 'D', 0x80000000, 0x80FFFFFF, 0},
    {"DIALOG_C5", 'D', 0x66000000, 0x66FFFFFF, 0},
    {"DIALOG_MD4", 'D', 0x0F000000, 0x14FFFFFF, 0},
    {"DIALOG_MD5", 'D', 0x06000000, 0x06FFFFFF, 0},
    {"DIALOG_HOVER_ARROW", 'D', 0x4D000000, 0x4DFFFFFF, 0},
};

quint32 expected(const TokenRow& t, bool dark, bool full) {
  switch (t.rule) {
    case 'P':
      return (dark || full) ? t.dark : t.light;
    case 'F':
      return full ? t.full : (dark ? t.dark : t.light);
    case 'D':
      return dark ? t.dark : t.light;
    default:
      return t.light;
  }
}

TEST_F(SkinColorTest, EveryTokenOnNormalAndFullPagesInBothThemes) {
  QStringList names;
  for (const TokenRow& t : kTokens) names << t.name;
  EXPECT_EQ(skin_color::tokenNames(), names) << "the same tokens in the same order";
  for (bool dark : {false, true}) {
    setDark(dark);
    for (bool full : {false, true}) {
      playPage = full;
      ASSERT_EQ(GlobalConfig::isFullPage(), full);
      for (const TokenRow& t : kTokens) {
        const std::optional<quint32> got = skin_color::token(t.name);
        ASSERT_TRUE(got) << t.name;
        EXPECT_EQ(skinHex(*got), skinHex(expected(t, dark, full)))
            << t.name << (dark ? " dark" : " light") << (full ? " full page" : " normal page");
      }
    }
  }
  EXPECT_FALSE(skin_color::token("C9"));
}

TEST_F(SkinColorTest, FullPageCases) {
  // Unset "isDark": C1 black on a normal page, white on the play page;
  // DIALOG_C1 black on both.
  EXPECT_EQ(skin_color::C1(), 0xFF000000u);
  EXPECT_EQ(skin_color::DIALOG_C1(), 0xFF000000u);
  playPage = true;
  EXPECT_EQ(skin_color::C1(), 0xFFFFFFFFu);
  EXPECT_EQ(skin_color::DIALOG_C1(), 0xFF000000u);
  EXPECT_EQ(skin_color::PLAYPAUSE_BK(), 0x0AFFFFFFu);
  playPage = false;

  // The recommend page is a full page only while its stream has songs.
  page = "recommendPage";
  EXPECT_EQ(skin_color::C1(), 0xFF000000u) << "empty stream: light values";
  streamEmpty = false;
  EXPECT_EQ(skin_color::C1(), 0xFFFFFFFFu);
  streamEmpty = true;

  setDark(true);
  EXPECT_EQ(skin_color::PN(), 0xFF08F9BFu);
  playPage = true;
  EXPECT_EQ(skin_color::PN(), 0xFFFFFFFFu);
  EXPECT_EQ(skin_color::PLAYPAUSE_BK(), 0x0AFFFFFFu);
}

TEST_F(SkinColorTest, ThemeDataAndTabOverlay) {
  const ThemeData& l = SkinColors::lightThemeData();
  const ThemeData& d = SkinColors::darkThemeData();
  EXPECT_FALSE(l.dark);
  EXPECT_TRUE(d.dark);
  EXPECT_EQ(l.primaryColor, 0xFF08F9BFu);
  EXPECT_EQ(d.primaryColor, 0xFF08F9BFu);
  EXPECT_EQ(l.primaryColorDark, 0xFFFFFFFFu);
  EXPECT_EQ(d.primaryColorDark, 0xFF08F9BFu);
  EXPECT_EQ(l.scaffoldBackground, 0xFFE9EAF0u);
  EXPECT_EQ(d.scaffoldBackground, 0xFF111111u);
  EXPECT_EQ(l.hoverColor, 0x0F000000u);
  EXPECT_EQ(d.hoverColor, 0x14FFFFFFu);
  EXPECT_EQ(l.highlightColor, 0u);
  EXPECT_EQ(l.scrollbarThumb, 0x1A000000u);
  EXPECT_EQ(d.scrollbarThumb, 0x1AFFFFFFu);
  EXPECT_EQ(d.scrollbarThickness, 6.0);
  EXPECT_EQ(&SkinColors::lightThemeData(), &l) << "built once and shared";

  // currentTheme ignores the full page.
  playPage = true;
  EXPECT_EQ(&SkinColors::currentTheme(), &l);
  EXPECT_EQ(SkinColors::tabOverlayColor(TabFocused | TabHovered), 0x0F000000u);
  EXPECT_EQ(SkinColors::tabOverlayColor(TabHovered | TabPressed), std::nullopt);
  setDark(true);
  EXPECT_EQ(&SkinColors::currentTheme(), &d);
  EXPECT_EQ(SkinColors::tabOverlayColor(TabFocused), 0x14FFFFFFu);
}

TEST_F(SkinColorTest, ChangeThemeStoresThenFires) {
  int fired = 0;
  bool darkWhenFired = false;
  Subscription s = eventBus().on<ThemeChangeEvent>([&](const ThemeChangeEvent&) {
    ++fired;
    darkWhenFired = SkinColors::dark();
  });
  EXPECT_FALSE(SkinColors::dark());
  SkinColors::changeTheme(true);
  EXPECT_TRUE(SkinColors::dark());
  ASSERT_TRUE(testsupport::spinUntil([&] { return fired == 1; }));
  EXPECT_TRUE(darkWhenFired);

  // Without preferences nothing is stored, but the screens still hear it.
  SpUtil::resetForTesting();
  SkinColors::changeTheme(true);
  EXPECT_FALSE(SkinColors::dark());
  EXPECT_TRUE(testsupport::spinUntil([&] { return fired == 2; }));
}

TEST_F(SkinColorTest, ThemedImages) {
  SkinColors::ImageArgs logo;
  logo.darkAsset = "logo/logo_dark.webp";
  logo.blendColor = 0xFF112233;
  ImageSpec spec = SkinColors::imageTheme("logo/logo.webp", logo);
  EXPECT_EQ(spec.kind, ImageSpec::RasterAsset);
  EXPECT_EQ(spec.source, "assets/images/logo/logo.webp");
  EXPECT_EQ(spec.tint, 0xFF112233u);
  playPage = true;
  EXPECT_EQ(SkinColors::imageTheme("logo/logo.webp", logo).source,
            "assets/images/logo/logo_dark.webp");
  playPage = false;

  // No dark variant: the same asset in both themes, the tint kept.
  SkinColors::ImageArgs tinted;
  tinted.blendColor = 0xFF445566;
  setDark(true);
  spec = SkinColors::imageTheme("icon/play.png", tinted);
  EXPECT_EQ(spec.source, "assets/images/icon/play.png");
  EXPECT_EQ(spec.tint, 0xFF445566u);
  SkinColors::ImageArgs nullDark;
  nullDark.darkAsset = "null";
  EXPECT_EQ(SkinColors::imageTheme("icon/play.png", nullDark).source,
            "assets/images/icon/play.png");
  EXPECT_EQ(SkinColors::imageTheme("icon/a.svg", logo).source, "assets/images/logo/logo_dark.webp");
  EXPECT_EQ(SkinColors::imageTheme("icon/a.svg").fit, "contain");
  EXPECT_EQ(SkinColors::imageTheme("icon/a.svg").kind, ImageSpec::SvgAsset);

  // Network pictures: "http" in any case, and the empty path.
  for (const char* url : {"HTTP://cdn/x.jpg", "https://cdn/x.jpg", ""}) {
    SkinColors::ImageArgs a;
    a.width = 20.7;
    a.darkAsset = "x_dark.jpg";
    a.blendColor = 0xFF000000;
    spec = SkinColors::imageTheme(url, a);
    EXPECT_EQ(spec.kind, ImageSpec::NetworkImage) << url;
    EXPECT_EQ(spec.source, url);
    EXPECT_EQ(spec.fit, "cover");
    EXPECT_EQ(spec.memCacheWidth, 40);
    EXPECT_FALSE(spec.tint) << "network pictures are not tinted";
  }
  spec = SkinColors::imageTheme("https://cdn/x.svg", logo);
  EXPECT_EQ(spec.kind, ImageSpec::SvgNetwork);
  EXPECT_EQ(spec.source, "logo/logo_dark.webp");

  // imageNoTheme never uses a dark variant or a URL.
  spec = SkinColors::imageNoTheme("https://x/y.png", 0xFF010203, 10, 12);
  EXPECT_EQ(spec.kind, ImageSpec::RasterAsset);
  EXPECT_EQ(spec.source, "assets/images/https://x/y.png");
  EXPECT_EQ(SkinColors::imageNoTheme("a.svg").fit, "contain");

  // Dialog close icon: rule D.
  playPage = true;
  EXPECT_EQ(SkinColors::dialogImageTheme().source, "assets/images/dialog/ic_dialog_close_dark.svg");
  setDark(false);
  EXPECT_EQ(SkinColors::dialogImageTheme().source, "assets/images/dialog/ic_dialog_close.svg");
}

}  // namespace
