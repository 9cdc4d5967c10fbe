// The album-art palette: bands, averages over generated pictures, and the
// play page's tones.

#include <gtest/gtest.h>
#include <QImage>

#include "utils/lr_platte_util.h"

namespace {

// A w x h picture filled from a list of pixels in row order.
QImage picture(int w, int h, const std::vector<quint32>& pixels) {
  QImage img(w, h, QImage::Format_ARGB32);
  // i % pixels.size() repeats the list cyclically, so a one-pixel list fills the whole picture. i
  // % w and i / w walk it in row order.
  for (int i = 0; i < w * h; ++i) img.setPixel(i % w, i / w, pixels[i % pixels.size()]);
  return img;
}

QImage filled(quint32 argb, int w = 8, int h = 8) {
  return picture(w, h, {argb});
}

std::string hex(quint32 c) {
  char buf[16];
  // Fixed-width hex keeps failure messages readable and comparable digit by digit.
  snprintf(buf, sizeof buf, "0x%08X", c);
  return buf;
}

// Builds a colour straight from hue in degrees and saturation and value in 0..1, bypassing ARGB
// conversion so band edges can be hit exactly.
HsvColor hsv(double h, double s, double v) {
  HsvColor c;
  c.hue = h;
  c.saturation = s;
  c.value = v;
  return c;
}

TEST(Palette, HsvOfGreysHasHueZeroAndRoundTrips) {
  const HsvColor grey = HsvColor::fromArgb(0xFF1E1E1E);
  EXPECT_EQ(grey.hue, 0.0);
  EXPECT_EQ(grey.saturation, 0.0);
  EXPECT_NEAR(grey.value, 30 / 255.0, 1e-12);
  // The round trip includes alpha and fully transparent black.
  for (quint32 c : {0xFF000000u, 0xFFFFFFFFu, 0xFF268CDAu, 0x80FF002Bu, 0xFFE020C0u, 0x00000000u})
    EXPECT_EQ(HsvColor::fromArgb(c).toArgb(), c) << hex(c);
  const HsvColor blue = HsvColor::fromArgb(0xFF268CDA);
  EXPECT_NEAR(blue.hue, 206.0, 1e-9);
}

// Low-saturation colours (0.05 or less) are banded by value: 0.75 and up is 1, 0.5 to 0.74 is 2,
// 0.25 to 0.49 is 3, 0.1 to 0.24 is 4. Value 0.09 or less is 5 whatever the saturation. Other
// colours are banded by hue: up to 20 and from 330 is 6, then 21-40, 41-75, 76-155, 156-190,
// 191-256, 257-295 and 296-329 are 7 to 13. Values falling between these steps, like 0.745 or
// 20.5, belong to no band.
TEST(Palette, BandTable) {
  const struct {
    double h, s, v;
    std::optional<int> band;
  } rows[] = {
      {0, 0, 1, 1},
      {0, 0.05, 0.75, 1},
      {0, 0.05, 0.745, std::nullopt},
      {0, 0, 0.74, 2},
      {0, 0, 0.5, 2},
      {0, 0, 0.495, std::nullopt},
      {0, 0, 0.49, 3},
      {0, 0, 0.25, 3},
      {0, 0, 0.245, std::nullopt},
      {0, 0, 0.24, 4},
      {0, 0.05, 0.1, 4},
      {0, 0, 0.095, std::nullopt},
      {0, 0, 0.09, 5},
      {200, 1, 0.09, 5},
      {200, 0.5, 0.095, std::nullopt},
      {0, 0.055, 0.8, std::nullopt},
      {100, 0.06, 0.1, 9},
      {0, 1, 1, 6},
      {20, 0.5, 0.5, 6},
      {20.5, 0.5, 0.5, std::nullopt},
      {330, 0.5, 0.5, 6},
      {359.9, 0.5, 0.5, 6},
      {329.5, 0.5, 0.5, std::nullopt},
      {21, 0.5, 0.5, 7},
      {40, 0.5, 0.5, 7},
      {40.5, 0.5, 0.5, std::nullopt},
      {41, 0.5, 0.5, 8},
      {75, 0.5, 0.5, 8},
      {75.5, 0.5, 0.5, std::nullopt},
      {76, 0.5, 0.5, 9},
      {155, 0.5, 0.5, 9},
      {155.5, 0.5, 0.5, std::nullopt},
      {156, 0.5, 0.5, 10},
      {190, 0.5, 0.5, 10},
      {190.5, 0.5, 0.5, std::nullopt},
      {191, 0.5, 0.5, 11},
      {256, 0.5, 0.5, 11},
      {256.5, 0.5, 0.5, std::nullopt},
      {257, 0.5, 0.5, 12},
      {295, 0.5, 0.5, 12},
      {295.5, 0.5, 0.5, std::nullopt},
      {296, 0.5, 0.5, 13},
      {329, 0.5, 0.5, 13},
  };
  // The streamed h, s and v name the failing row.
  for (const auto& r : rows)
    EXPECT_EQ(LRPlatteUtil::transGroup(hsv(r.h, r.s, r.v)), r.band)
        << "h " << r.h << " s " << r.s << " v " << r.v;
  // From pixels: grey 30 (value 11.8 %) is very dark grey, grey 25 (9.8 %)
  // falls between black and very dark grey.
  EXPECT_EQ(LRPlatteUtil::transGroup(0xFF1E1E1Eu), 4);
  EXPECT_EQ(LRPlatteUtil::transGroup(0xFF191919u), std::nullopt);
  EXPECT_EQ(LRPlatteUtil::transGroup(0xFFFFFFFFu), 1);
  EXPECT_EQ(LRPlatteUtil::transGroup(0xFF000000u), 5);
}

// The main colour comes from the most common band and the second from the next one, a tie going to
// the band met first in pixel order. Pixels in no band are skipped. A single band fills both
// slots, and a picture with no banded pixel gives no palette.
TEST(Palette, PicturesGiveTheirMostCommonBands) {
  const quint32 blue = 0xFF268CDA, green = 0xFF20E040, red = 0xFFE02020;
  const struct {
    const char* name;
    QImage image;
    std::optional<LRPlatteColor> palette;
  } rows[] = {
      {"pure white", filled(0xFFFFFFFF), LRPlatteColor{0xFFFFFFFF, 0xFFFFFFFF}},
      {"pure black", filled(0xFF000000), LRPlatteColor{0xFF000000, 0xFF000000}},
      {"grey 30", filled(0xFF1E1E1E), LRPlatteColor{0xFF1E1E1E, 0xFF1E1E1E}},
      {"grey 25 only: no band", filled(0xFF191919), std::nullopt},
      {"three red, one blue", picture(2, 2, {red, blue, red, red}), LRPlatteColor{red, blue}},
      {"tie: blue met first", picture(2, 1, {blue, green}), LRPlatteColor{blue, green}},
      {"tie: green met first", picture(2, 1, {green, blue}), LRPlatteColor{green, blue}},
      {"unbanded pixels do not count", picture(3, 1, {0xFF191919, 0xFF191919, green}),
       LRPlatteColor{green, green}},
      {"three bands: the third is dropped", picture(6, 1, {blue, green, red, red, green, red}),
       LRPlatteColor{red, green}},
  };
  for (const auto& r : rows) {
    const std::optional<LRPlatteColor> got = LRPlatteUtil::fromImage(r.image);
    // ASSERT so that the dereferences below run only when both sides hold a palette.
    ASSERT_EQ(got.has_value(), r.palette.has_value()) << r.name;
    if (got) {
      EXPECT_EQ(hex(got->mainColor), hex(r.palette->mainColor)) << r.name;
      EXPECT_EQ(hex(got->secondColor), hex(r.palette->secondColor)) << r.name;
    }
  }
}

TEST(Palette, AveragesPerChannelAndRedAcrossZero) {
  // Hues 350 (about 349.9 from the pixel) and 20 in equal numbers: the
  // mean is about 5, not 185.
  const auto red = LRPlatteUtil::fromImage(picture(2, 2, {0xFFFF002B, 0xFFFF5500}));
  ASSERT_TRUE(red);
  const HsvColor mean = HsvColor::fromArgb(red->mainColor);
  EXPECT_NEAR(mean.hue, 5.0, 0.5);
  // The averaged hue lands back in band 6, the band of both inputs.
  EXPECT_EQ(LRPlatteUtil::transGroup(mean), 6);

  // Value and alpha are means too: greys 200 and 254 give 227, alphas
  // 255 and 129 give 192.
  const auto light = LRPlatteUtil::fromImage(picture(2, 1, {0xFFC8C8C8, 0x81FEFEFE}));
  ASSERT_TRUE(light);
  EXPECT_EQ(hex(light->mainColor), hex(0xC0E3E3E3));
}

TEST(Palette, NullPictureCannotBeRead) {
  // A null image cannot be read, and fromImage() throws instead of returning no palette.
  EXPECT_THROW(LRPlatteUtil::fromImage(QImage()), std::runtime_error);
}

// With no mode argument transColor() gives the playTop tone. No colour, bands 1 to 3 and unbanded
// colours share one pair. Bands 4 and 5 share another, and each hue band from 6 to 13 has its own.
TEST(Palette, PlayPageTones) {
  using LRPlatteUtil::transColor;
  const struct {
    std::optional<quint32> color;
    quint32 top, bottom;
  } rows[] = {
      {std::nullopt, 0xFF252729, 0xFF404347}, {0xFFFFFFFF, 0xFF252729, 0xFF404347},  // band 1
      {0xFF9A9A9A, 0xFF252729, 0xFF404347},                                          // band 2
      {0xFF505050, 0xFF252729, 0xFF404347},                                          // band 3
      {0xFF191919, 0xFF252729, 0xFF404347},                                          // no band
      {0xFF1E1E1E, 0xFF1D1E1F, 0xFF38393D},                                          // band 4
      {0xFF000000, 0xFF1D1E1F, 0xFF38393D},                                          // band 5
      {0xFFE02020, 0xFF3D2B2B, 0xFF523939},                                          // 6
      {0xFFE08020, 0xFF382D22, 0xFF574636},                                          // 7
      {0xFFE0D020, 0xFF333226, 0xFF474636},                                          // 8
      {0xFF20E040, 0xFF2D382F, 0xFF3F4D41},                                          // 9
      {0xFF20E0E0, 0xFF2D3838, 0xFF394747},                                          // 10
      {0xFF268CDA, 0xFF2B353D, 0xFF394752},                                          // 11
      {0xFF8020E0, 0xFF352D3D, 0xFF43394D},                                          // 12
      {0xFFE020C0, 0xFF382B36, 0xFF4D3A49},                                          // 13
  };
  for (const auto& r : rows) {
    const std::string name = r.color ? hex(*r.color) : "none";
    EXPECT_EQ(hex(transColor(r.color)), hex(r.top)) << name;
    EXPECT_EQ(hex(transColor(r.color, ColorModeEnum::playTop)), hex(r.top)) << name;
    EXPECT_EQ(hex(transColor(r.color, ColorModeEnum::playBottom)), hex(r.bottom)) << name;
  }
  // Alpha is kept.
  EXPECT_EQ(transColor(0x80268CDA) >> 24, 0x80u);
}

}  // namespace
