// The image view under Qt Quick's software renderer (this test program runs
// with QT_QUICK_BACKEND=software): the RoundedPicture that replaces the
// clipping shader there, its shared decode cache, and the tinted icon that
// replaces ColorOverlay in both renderers.
#include <QPainter>
#include <QSGRendererInterface>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cstdlib>

#include "home_test_support.h"
#include "picture_scene.h"
#include "widget/decoded_pictures.h"
#include "widget/tinted_icon.h"

using hometest::PictureScene;
using hometest::PictureServer;
using hometest::spinUntil;

namespace {

// Sums the absolute red, green and blue differences and ignores alpha, so a pixel counts as the
// expected colour if the three gaps add up to under 24. For example, gaps of 10, 10 and 3 (23)
// pass, but 8, 8 and 8 (24) do not.
bool near(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
             std::abs(a.blue() - b.blue()) <
         24;
}

// Takes coordinates in the window's logical units and scales them by the grab's device pixel
// ratio, truncating. With a ratio of 2, logical (32, 24) reads physical pixel (64, 48), so the
// same checks work on high-density screens.
QColor at(const QImage& shot, int x, int y) {
  const qreal dpr = shot.devicePixelRatio();
  return shot.pixelColor(int(x * dpr), int(y * dpr));
}

}  // namespace

TEST(RoundedPicture, LoadsOverTheNetworkAndPaintsInsideItsCorners) {
  PictureServer server;
  PictureScene scene(server.url("rounded.png"), 0);
  ASSERT_TRUE(scene.window);
  // The RoundedPicture checks below rely on the software renderer.
  ASSERT_EQ(scene.window->rendererInterface()->graphicsApi(), QSGRendererInterface::Software);
  scene.view()->setProperty("radius", 12);
  // The hook's report only reaches opacity 1 after the picture is loaded and its fade has
  // finished, so the window grab below sees the final frame.
  ASSERT_TRUE(spinUntil([&] { return scene.last().value("opacity").toDouble() == 1.0; }, 10000))
      << "loaded, faded in and reported by the after-paint hook";
  auto* picture = scene.window->findChild<QObject*>("imageLoadPicture");
  ASSERT_TRUE(picture);
  EXPECT_STREQ(picture->metaObject()->className(), "RoundedPicture");
  EXPECT_EQ(picture->property("status").toInt(), 1) << "Ready";
  EXPECT_EQ(scene.last().value("imageWidth").toInt(), 40) << "the decoded picture";
  EXPECT_EQ(scene.last().value("imageHeight").toInt(), 30);

  // The view is 64 × 48 at the window's origin, and the server's picture is 40 × 30, which has the
  // same 4:3 shape. Sampling at (32, 24) hits the centre. (1, 24) and (32, 1) sit on the edges and
  // must still be cyan. The four extreme pixels fall outside the 12-pixel corner arcs, and x = 90
  // lies right of the view.
  const QImage shot = scene.window->grabWindow();
  ASSERT_FALSE(shot.isNull());
  const QColor cyan(Qt::darkCyan);
  EXPECT_TRUE(near(at(shot, 32, 24), cyan)) << at(shot, 32, 24).name().toStdString();
  EXPECT_TRUE(near(at(shot, 1, 24), cyan)) << "the crop fills the view to its edges";
  EXPECT_TRUE(near(at(shot, 32, 1), cyan));
  for (const QPoint corner : {QPoint(0, 0), QPoint(63, 0), QPoint(0, 47), QPoint(63, 47)})
    EXPECT_TRUE(near(at(shot, corner.x(), corner.y()), Qt::white))
        << "corner " << corner.x() << "," << corner.y() << " "
        << at(shot, corner.x(), corner.y()).name().toStdString();
  EXPECT_TRUE(near(at(shot, 90, 24), Qt::white)) << "nothing outside the view";

  // A circle on the 64 × 48 view: half circles at the ends.
  scene.view()->setProperty("circle", true);
  // The repaint after the property change is asynchronous, so the loop grabs until (3, 3) turns
  // white. With half circles of radius 24 centred at (24, 24), (3, 3) lies about 29.7 away and (5,
  // 5) about 26.9, both outside. (32, 1) lies on the straight top edge between x = 24 and x = 40.
  QImage round;
  ASSERT_TRUE(spinUntil(
      [&] {
        round = scene.window->grabWindow();
        return near(at(round, 3, 3), Qt::white);
      },
      5000));
  EXPECT_TRUE(near(at(round, 32, 24), cyan));
  EXPECT_TRUE(near(at(round, 32, 1), cyan)) << "the middle of the top edge";
  EXPECT_TRUE(near(at(round, 5, 5), Qt::white)) << "beyond the end's half circle";
}

TEST(RoundedPicture, AFailedAddressIsAnErrorLoggedAndShowsThePlaceholder) {
  // Nothing listens on port 1 of loopback.
  PictureScene scene(QStringLiteral("http://127.0.0.1:1/missing-cover.png"), 0);
  ASSERT_TRUE(scene.window);
  auto* picture = scene.window->findChild<QObject*>("imageLoadPicture");
  ASSERT_TRUE(picture);
  // Status 3 is the picture item's error state. The log is then searched by the file name, so the
  // failure message must contain the address.
  ASSERT_TRUE(spinUntil([&] { return picture->property("status").toInt() == 3; })) << "Error";
  EXPECT_FALSE(scene.loaded());
  EXPECT_FALSE(hometest::logLines("missing-cover.png").isEmpty()) << "the failure is logged";
  // The default placeholder: a faint grey fill with the tinted record icon.
  QImage shot;
  // The placeholder may appear after the error status, hence the loop. Its fill must be a light
  // grey, with a red channel between 225 and 250, not white. Because the placeholder is not a
  // picture, the after-paint hook is never called.
  ASSERT_TRUE(spinUntil(
      [&] {
        shot = scene.window->grabWindow();
        return !near(at(shot, 2, 24), Qt::white);
      },
      5000));
  const QColor fill = at(shot, 2, 24);
  EXPECT_LT(fill.red(), 250) << fill.name().toStdString();
  EXPECT_GT(fill.red(), 225) << fill.name().toStdString();
  EXPECT_TRUE(near(at(shot, 90, 24), Qt::white));
  EXPECT_EQ(scene.paints(), 0) << "the placeholder is no picture";
}

TEST(RoundedPicture, AnErrorAnswerIsAnError) {
  PictureServer server;
  // Only the first request is answered with a 500, and that answer is marked cacheable. The view
  // must still end in the error state, and the last log line for this name must carry the status
  // code.
  server.failures = 1;
  PictureScene scene(server.url("busy-rounded.png"), 0);
  ASSERT_TRUE(scene.window);
  auto* picture = scene.window->findChild<QObject*>("imageLoadPicture");
  ASSERT_TRUE(picture);
  ASSERT_TRUE(spinUntil([&] { return picture->property("status").toInt() == 3; })) << "Error";
  const QStringList lines = hometest::logLines("busy-rounded.png");
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_TRUE(lines.last().contains("500")) << lines.last().toStdString();
}

// Both scenes are built before the event loop runs, so the second view asks while the first load
// is still pending. The decode counter is process-wide, so it is read as a difference from the
// value at the start. The third scene is destroyed at the end of its block.
TEST(RoundedPicture, TheSameCoverInTwoViewsIsFetchedAndDecodedOnce) {
  PictureServer server;
  const QString url = server.url("shared.png");
  DecodedPictures* pictures = DecodedPictures::instance();
  const int before = pictures->decodes();
  // Both views ask while the first load still runs, then a third one later.
  PictureScene first(url, 20);
  PictureScene second(url, 20);
  ASSERT_TRUE(first.window && second.window);
  ASSERT_TRUE(spinUntil([&] { return first.loaded() && second.loaded(); }));
  {
    PictureScene third(url, 20);
    ASSERT_TRUE(spinUntil([&] { return third.loaded(); }));
  }
  // One network request and one decode serve all three views of size 20.
  EXPECT_EQ(server.requests, 1);
  EXPECT_EQ(pictures->decodes() - before, 1);
  // Another decode size is another picture (from the disk cache).
  PictureScene larger(url, 30);
  ASSERT_TRUE(spinUntil([&] { return larger.loaded(); }));
  EXPECT_EQ(pictures->decodes() - before, 2);
  // Decoded whole, the fill mode makes no other picture.
  PictureScene cropped(url, 0);
  PictureScene stretched(url, 0);
  stretched.view()->setProperty("fillMode", 0);  // Image.Stretch
  ASSERT_TRUE(spinUntil([&] { return cropped.loaded() && stretched.loaded(); }));
  EXPECT_EQ(pictures->decodes() - before, 3);
}

// decodedSize scales the natural size by a factor that depends on the aspect mode. Crop uses the
// larger factor: 400 × 300 into 100 × 100 gives max(1/4, 1/3), so 133 × 100. For 40 × 30 into 32 ×
// 32, the factor is 32/30 and 42.67 rounds to 43. Stretch and fit use the smaller factor, and
// stretch never goes above 1. Scalable pictures take the asked size as it is.
TEST(DecodedPictures, DecodeSizeFollowsImageSourceSizeRule) {
  using A = DecodedPictures::Aspect;
  struct Row {
    const char* name;
    QSize natural, requested;
    A aspect;
    bool scalable;
    QSize expected;  // invalid: the natural size
  };
  const Row rows[] = {
      {"no size asked", {400, 300}, {0, 0}, A::Crop, false, {}},
      {"stretch never enlarges", {40, 30}, {120, 120}, A::Ignore, false, {}},
      {"stretch shrinks by the tighter side", {400, 300}, {100, 100}, A::Ignore, false, {100, 75}},
      {"crop covers the box", {400, 300}, {100, 100}, A::Crop, false, {133, 100}},
      {"crop enlarges a small picture", {40, 30}, {32, 32}, A::Crop, false, {43, 32}},
      {"fit stays inside the box", {400, 300}, {100, 100}, A::Fit, false, {100, 75}},
      {"width only", {400, 300}, {200, 0}, A::Crop, false, {200, 150}},
      {"an SVG is drawn at the size asked", {24, 24}, {40, 20}, A::Ignore, true, {40, 20}},
      {"an SVG without a size", {24, 24}, {0, 0}, A::Crop, true, {24, 24}},
      {"an unreadable picture", {}, {100, 100}, A::Crop, false, {}},
  };
  for (const Row& r : rows)
    EXPECT_EQ(DecodedPictures::decodedSize(r.natural, r.requested, r.aspect, r.scalable),
              r.expected)
        << r.name;
}

// Each pixel is either clear, or bounded by the colour's alpha. Pixels within 2 of that alpha must
// also match its RGB within a total of 6. Antialiased edge pixels in between are checked only
// against the alpha bound. The second colour, with alpha 0x80, checks that the tint's alpha is
// applied.
TEST(TintedIconPaint, ColoursTheIconsOpaquePixelsAndLeavesTheRestTransparent) {
  TintedIcon icon;
  icon.setSource(QUrl(QStringLiteral("qrc:/lirra/assets/images/icon_nav_left_arrow.svg")));
  icon.setSize(QSizeF(20, 20));
  for (const QColor color : {QColor(0x33, 0x66, 0x99), QColor(255, 0, 0, 0x80)}) {
    SCOPED_TRACE(color.name(QColor::HexArgb).toStdString());
    icon.setColor(color);
    QImage image(20, 20, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter p(&image);
      icon.paint(&p);
    }
    int opaque = 0, clear = 0, wrong = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.alpha() == 0) {
          ++clear;
          continue;
        }
        if (c.alpha() > color.alpha()) ++wrong;  // the colour's alpha bounds every pixel
        if (c.alpha() >= color.alpha() - 2) {
          ++opaque;
          if (std::abs(c.red() - color.red()) + std::abs(c.green() - color.green()) +
                  std::abs(c.blue() - color.blue()) >
              6)
            ++wrong;
        }
      }
    EXPECT_GT(opaque, 0) << "the icon's strokes";
    EXPECT_GT(clear, 0) << "around them";
    EXPECT_EQ(wrong, 0);
  }
}
