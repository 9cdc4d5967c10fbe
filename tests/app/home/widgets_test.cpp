// The rules of the shared views: image sources, loader texts and the list
// refresher's footer, the keyword highlight, the tab indicator, the round
// and hover buttons, button colours, toast placement and the scrolling text.
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <tuple>

#include <gtest/gtest.h>

#include "home_test_support.h"
#include "theme/skin_color.h"
#include "utils/app_clock.h"
#include "widget/common_widget.h"
#include "widget/gradient_text_painter.h"
#include "widget/image_load_view.h"
#include "widget/loader.h"
#include "widget/loading_animation.h"
#include "widget/marquee.h"
#include "widget/material_indicator.h"
#include "widget/richtext_with_color.h"
#include "widget/toast_placement.h"

namespace {

// The type follows only how the text starts: anything beginning with http, in any case, and the
// empty text count as network, whatever resolve then makes of it. resolve lowercases the scheme
// and the host but keeps the path's case. It prefixes bare assets/ and images/ paths into
// qrc:/lirra/assets/ without doubling "assets". Every other row resolves to an empty URL, which
// means the placeholder.
TEST(ImageLoadView, SourceTable) {
  struct Row {
    const char* source;
    ImageType type;
    const char* url;  // "" = the placeholder
  };
  const Row rows[] = {
      {"https://img.lirra.test/a.jpg", ImageType::network, "https://img.lirra.test/a.jpg"},
      {"HTTPS://IMG.LIRRA.TEST/B.JPG", ImageType::network, "https://img.lirra.test/B.JPG"},
      {"http://127.0.0.1:8080/img/c.png", ImageType::network, "http://127.0.0.1:8080/img/c.png"},
      {"assets/images/default/net_error.svg", ImageType::assets,
       "qrc:/lirra/assets/images/default/net_error.svg"},
      {"images/tray_logo.png", ImageType::assets, "qrc:/lirra/assets/images/tray_logo.png"},
      {"qrc:/lirra/assets/images/tray_logo.png", ImageType::assets,
       "qrc:/lirra/assets/images/tray_logo.png"},
      {"", ImageType::network, ""},
      // Only http(s) and bundled pictures load; the rest shows the placeholder.
      {"httpx://host/a.png", ImageType::network, ""},
      {"http:relative", ImageType::network, ""},
      {"file:///etc/passwd", ImageType::assets, ""},
      {"/etc/passwd", ImageType::assets, ""},
      {"assets/../../etc/passwd", ImageType::assets, ""},
      {"images/..\\secret.png", ImageType::assets, ""},
      {"qrc:/lirra/main/MainPage.qml", ImageType::assets, ""},
      {"qrc:/lirra/assets/../main/MainPage.qml", ImageType::assets, ""},
      {"data:image/png;base64,AAAA", ImageType::assets, ""},
      {"ftp://host/a.png", ImageType::assets, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.source);
    EXPECT_EQ(ImageLoadViewRules::imageType(r.source), r.type);
    EXPECT_EQ(ImageLoadViewRules::resolve(r.source).toString(), QString(r.url));
  }
}

// Only bare file names are mapped. A .webp name becomes the bundled .svg of the same stem, and an
// .svg name is kept. Unknown names, the empty name, relative or absolute paths and full qrc URLs
// all give an empty string.
TEST(BundledImage, WebpNamesAreTheSvgFilesTheAppCarries) {
  const struct {
    const char* name;
    const char* url;  // "" = none
  } rows[] = {
      {"vip_icon.webp", "qrc:/lirra/assets/images/vip_icon.svg"},
      {"act_vip_icon.webp", "qrc:/lirra/assets/images/act_vip_icon.svg"},
      {"not_vip_icon.webp", "qrc:/lirra/assets/images/not_vip_icon.svg"},
      {"vip_icon.svg", "qrc:/lirra/assets/images/vip_icon.svg"},
      {"no_such_icon.webp", ""},
      {"", ""},
      {"../main/MainPage.qml", ""},
      {"/etc/passwd", ""},
      {"qrc:/lirra/assets/images/vip_icon.svg", ""},
  };
  for (const auto& r : rows)
    EXPECT_EQ(common_widget::bundledImage(r.name), QString(r.url)) << r.name;
}

// An empty argument falls back to the default text, and a non-empty one is returned as given. pSrc
// joins the two parts with "->" and drops an empty first part.
TEST(Loader, DefaultTextsAndPageSource) {
  EXPECT_EQ(LoaderTexts::errorMessage(""), "网络加载出错");
  EXPECT_EQ(LoaderTexts::errorMessage("没有网络"), "没有网络");
  EXPECT_EQ(LoaderTexts::retryButton(""), "点击重试");
  EXPECT_EQ(LoaderTexts::noDataMessage(""), "暂无相关内容");
  EXPECT_EQ(LoaderTexts::pSrc("导航", "发现页"), "导航->发现页");
  EXPECT_EQ(LoaderTexts::pSrc("", "发现页"), "发现页");

  ViewLoaderState s;
  QSignalSpy spy(&s, &ViewLoaderState::stateChanged);
  EXPECT_EQ(s.state(), ViewLoaderState::Loading);
  // Setting the same state twice emits stateChanged once. The spy therefore counts 2 signals for
  // three calls: NoData (4) and then Failed (3).
  s.set(LoaderState::NoData);
  s.set(LoaderState::NoData);
  EXPECT_EQ(s.state(), 4);
  s.set(LoaderState::Failed);
  EXPECT_EQ(s.state(), 3);
  EXPECT_EQ(spy.count(), 2);
}

// The idle text replaces the default only in the Idle status. NoMore shows nothing. The vertical
// form puts each character of the text on its own line.
TEST(Refresher, FooterTable) {
  using C = RefreshController;
  struct Row {
    C::Status status;
    const char* idle;
    bool vertical;
    const char* text;
  };
  const Row rows[] = {
      {C::Idle, "", false, "上拉加载更多"},           {C::Idle, "更多歌单", false, "更多歌单"},
      {C::CanLoading, "", false, "松手,加载更多!"},   {C::Loading, "", false, "加载中..."},
      {C::Failed, "", false, "加载失败！点击重试！"}, {C::NoMore, "", false, ""},
      {C::Loading, "", true, "加\n载\n中\n.\n.\n."},
  };
  for (const Row& r : rows)
    EXPECT_EQ(C::footerText(r.status, r.idle, r.vertical), QString(r.text)) << r.status;
}

TEST(Refresher, PullLoadsOnceAndAFailedLoadRetriesOnTap) {
  RefreshController c;
  QSignalSpy loads(&c, &RefreshController::loadRequested);
  // false moves the footer to the "release to load" text without asking for a load. true starts
  // the load, and a second true while loading asks for nothing more.
  c.pulledPastEnd(false);
  EXPECT_EQ(c.footerText(), "松手,加载更多!");
  c.pulledPastEnd(true);
  c.pulledPastEnd(true);  // already loading
  EXPECT_EQ(c.footerText(), "加载中...");
  EXPECT_EQ(loads.count(), 1);
  c.loadFailed();
  c.footerTapped();
  EXPECT_EQ(loads.count(), 2);
  // After a completed load a tap does nothing. After loadNoData, pulls are ignored and the footer
  // is blank.
  c.loadComplete();
  c.footerTapped();  // only a failed load retries on a tap
  EXPECT_EQ(loads.count(), 2);
  c.loadNoData();
  c.pulledPastEnd(true);
  EXPECT_EQ(loads.count(), 2);
  EXPECT_EQ(c.footerText(), "");
}

// Matching ignores case but the runs keep the text's own capitals. Regex characters such as "+"
// and "(" match literally. Matches at the start, at the end or back to back each open their own
// highlighted run. An empty keyword leaves the text as one plain run.
TEST(RichText, HighlightTable) {
  using R = QList<TextRun>;
  struct Row {
    const char *name, *text, *keyword;
    R runs;
  };
  const Row rows[] = {
      {"start, capital kept", "Hello world", "hello", R{{"Hello", true}, {" world", false}}},
      {"end", "say hello", "hello", R{{"say ", false}, {"hello", true}}},
      {"both ends", "ab cd ab", "ab", R{{"ab", true}, {" cd ", false}, {"ab", true}}},
      {"none", "晴天以后", "夜曲", R{{"晴天以后", false}}},
      {"middle, twice", "a晴天b晴天c", "晴天",
       R{{"a", false}, {"晴天", true}, {"b", false}, {"晴天", true}, {"c", false}}},
      {"special characters", "C++ (live)", "(live)", R{{"C++ ", false}, {"(live)", true}}},
      {"plus sign", "a+b", "+", R{{"a", false}, {"+", true}, {"b", false}}},
      {"empty keyword", "晴天", "", R{{"晴天", false}}},
      {"whole text", "Lanes", "LANES", R{{"Lanes", true}}},
  };
  for (const Row& r : rows) EXPECT_EQ(RichTextWithColor::runs(r.text, r.keyword), r.runs) << r.name;
}

// A zero-width space after each character lets a line break anywhere. The line feed gets none: it
// opens the third and last run.
TEST(RichText, RunsBreakAfterEveryCharacterButLineFeeds) {
  const QList<TextRun> runs = RichTextWithColor::getRichTextContent("ab\nc", "b");
  ASSERT_EQ(runs.size(), 3);
  EXPECT_EQ(runs[0].text, QString("a") + QChar(0x200B));
  EXPECT_EQ(runs[1].text, QString("b") + QChar(0x200B));
  EXPECT_TRUE(runs[2].text.startsWith('\n'));
  // Styled text escapes what the service sends.
  const QString styled = RichTextWithColor::styledText("<b>x</b>", "x", "#000000", "#ff0000");
  EXPECT_FALSE(styled.contains("<b>"));
  EXPECT_TRUE(styled.contains("&lt;"));
}

// paintRect is given the tab's left 100, top 20, the tab width and height 40, and puts a bar 4
// high at the tab's bottom. A set width narrower than the tab less its padding is centred, e.g.
// (60 − 15) / 2 = 22.5. Otherwise the bar starts at the padding and spans the tab less twice the
// padding: 15 − 2 = 13, or 10 − 10 = 0.
TEST(TabIndicator, CentringTable) {
  struct Row {
    double width, padding, tab, left, barWidth;
  };
  const Row rows[] = {
      {15, 5, 60, 22.5, 15},  // narrowed and centred: 22.5..37.5
      {15, 5, 10, 5, 0},      // the tab is narrower: the padding stays
      {0, 10, 60, 10, 40},    // no width: the tab less the padding
      {15, 1, 15, 1, 13},     // as wide as the tab: not narrowed
  };
  for (const Row& r : rows) {
    MaterialIndicator m;
    m.height = 4;
    m.horizontalPadding = r.padding;
    m.width = r.width;
    const QRectF bar = m.paintRect(100, 20, r.tab, 40);
    EXPECT_DOUBLE_EQ(bar.left(), 100 + r.left) << r.tab;
    EXPECT_DOUBLE_EQ(bar.width(), r.barWidth) << r.tab;
    EXPECT_DOUBLE_EQ(bar.top(), 20 + 40 - 4);
    EXPECT_DOUBLE_EQ(bar.height(), 4);
  }
}

TEST(SmallControls, ButtonDefaults) {
  // The default size 33 gives radius 17, so half of an odd size is rounded up, while 40 gives
  // exactly 20.
  const auto plain = common_widget::circleBtn(std::nullopt);
  EXPECT_DOUBLE_EQ(plain.size, 33);
  EXPECT_DOUBLE_EQ(plain.radius, 17);
  const auto forty = common_widget::circleBtn(40);
  EXPECT_DOUBLE_EQ(forty.size, 40);
  EXPECT_DOUBLE_EQ(forty.radius, 20);

  // The third argument picks between the two default hover colours. A colour passed in replaces
  // either default.
  EXPECT_DOUBLE_EQ(common_widget::hoverColorBtn(std::nullopt, std::nullopt, true).radius, 16);
  EXPECT_EQ(common_widget::hoverColorBtn(std::nullopt, std::nullopt, true).hoverColor, 0x14FFFFFFu);
  EXPECT_EQ(common_widget::hoverColorBtn(std::nullopt, std::nullopt, false).hoverColor,
            0x0F000000u);
  EXPECT_EQ(common_widget::hoverColorBtn(8, 0xFF123456u, true).hoverColor, 0xFF123456u);

  using namespace common_widget;
  const quint32 md4 = 0x0F000000;
  // Only the pressed and hovered states get the colour. Focused, selected or no state gives 0.
  EXPECT_EQ(buttonStateColor(Pressed, md4), md4);
  EXPECT_EQ(buttonStateColor(Hovered, md4), md4);
  EXPECT_EQ(buttonStateColor(Focused | Selected, md4), 0u);
  EXPECT_EQ(buttonStateColor(0, md4), 0u);

  // The QML-facing form: an undefined size is the default.
  const QVariantMap g = CommonWidget::instance()->circleBtn(QVariant());
  EXPECT_DOUBLE_EQ(g.value("size").toDouble(), 33);
}

TEST(Toasts, PlacementTable) {
  struct Row {
    bool modal;
    int gravity;
    double top, height;
    bool taps;
  };
  // With a window 670 high, modal toasts get a 100-high band that never takes taps. Gravity 2 puts
  // it at 50, gravity 0 at 670 − 150 = 520, and gravity 1 at 0. Non-modal bands take taps and
  // cover the rest of the window: 670 − 50 = 620 from 50, 620 from 0, or the whole 670.
  const double h = 670;
  const Row rows[] = {
      {true, 2, 50, 100, false}, {true, 0, 670 - 150, 100, false}, {true, 1, 0, 100, false},
      {false, 2, 50, 620, true}, {false, 0, 0, 620, true},         {false, 1, 0, 670, true},
  };
  for (const Row& r : rows) {
    const ToastPlacement p = ToastPlacement::of(r.modal, r.gravity, h);
    EXPECT_DOUBLE_EQ(p.bandTop, r.top) << r.modal << r.gravity;
    EXPECT_DOUBLE_EQ(p.bandHeight, r.height) << r.modal << r.gravity;
    EXPECT_EQ(p.takesTaps, r.taps) << r.modal << r.gravity;
  }
}

TEST(MarqueeRule, PlainOrScrolling) {
  // The text scrolls when the first width is at least the second. A NaN width, which is not yet
  // measured, also scrolls.
  EXPECT_TRUE(MarqueeRules::shouldScroll(200, 200));   // exactly as wide scrolls
  EXPECT_FALSE(MarqueeRules::shouldScroll(199, 200));  // one narrower is plain
  EXPECT_TRUE(MarqueeRules::shouldScroll(std::nan(""), 200));
}

TEST(MarqueeRule, TickJumpsBackOneCopyAtTheEnd) {
  // A text of 100 with a gap of 20, twice, in a room of 120: extent 100.
  const double w = 120, m = 100;
  // The offset advances by 3 each tick. When a jump is made, the animation target is the jump
  // target plus 3.
  auto t = MarqueeRules::tick(0, 0, m, w, false);
  EXPECT_FALSE(t.jumpTo);
  EXPECT_DOUBLE_EQ(t.animateTo, 3);
  t = MarqueeRules::tick(96, 97, m, w, false);
  ASSERT_TRUE(t.jumpTo);
  // (100 - 24 + 120) / 2 - 120 + 97 - 100 = -25
  EXPECT_DOUBLE_EQ(*t.jumpTo, -25);
  EXPECT_DOUBLE_EQ(t.animateTo, -22);
  // The artists' variant never jumps before the start.
  t = MarqueeRules::tick(96, 97, m, w, true);
  EXPECT_DOUBLE_EQ(*t.jumpTo, 0);
  EXPECT_DOUBLE_EQ(t.animateTo, 3);
}

TEST(MarqueeRule, ControllerTicksEvery100msAndPausesOnHover) {
  // The manual clock drives the controller's timer, so each advance of 100 fires exactly one tick,
  // and 300 gives three. Three ticks of 3 reach offset 9.
  AppClock::useManualTime(1'700'000'000'000);
  {
    MarqueeController c;
    EXPECT_DOUBLE_EQ(c.gapWidth(), 24);  // before the first measurement
    QSignalSpy animate(&c, &MarqueeController::animateTo);
    c.setMaxExtent(500);
    c.startTimer();
    AppClock::advance(300);
    ASSERT_EQ(animate.count(), 3);
    EXPECT_DOUBLE_EQ(animate.last()[0].toDouble(), 9);
    // While paused, time passes without ticks. Restarting continues from 9 to 12 instead of
    // starting from 0.
    c.pause();
    AppClock::advance(500);
    EXPECT_EQ(animate.count(), 3);
    c.startTimer();  // resumes from the offset it had
    AppClock::advance(100);
    EXPECT_DOUBLE_EQ(animate.last()[0].toDouble(), 12);
    // The gap is derived from the measured width once the copies are rebuilt: 60 for a width of
    // 300, compared with 24 before any measurement.
    c.setMeasuredWidth(300);
    c.rebuilt();
    EXPECT_DOUBLE_EQ(c.gapWidth(), 60);
  }
  {
    // The artists' variant stops for good when no extents are known.
    MarqueeController c;
    // With no extents set, the artists' variant stops on its first tick.
    c.setArtists(true);
    c.startTimer();
    AppClock::advance(100);
    EXPECT_FALSE(c.running());
  }
  AppClock::useRealTime();
}

TEST(GradientText, CentredInTheCanvas) {
  // The text is centred in the canvas: (200 − 80) / 2 = 60 across and (40 − 20) / 2 = 10 down.
  const QRectF r = GradientTextPainter::textRect(QSizeF(200, 40), QSizeF(80, 20));
  EXPECT_DOUBLE_EQ(r.left(), 60);
  EXPECT_DOUBLE_EQ(r.top(), 10);
}

// White text on a clear canvas: dark pixels come only from the shadow, and
// they lie under the text (offset downwards).
TEST(GradientText, TheShadowIsPaintedUnderTheText) {
  // A pixel counts as dark with alpha over 40 and red under 100, and as white with alpha over 200
  // and red over 200. The first run, with a transparent shadow, finds the text's bottom row. The
  // second run must find dark rows below it, and the same bottom white row, which shows the text
  // is drawn over its shadow.
  const auto darkRows = [](const QColor& shadow) {
    GradientTextPainter p;
    p.setSize(QSizeF(200, 40));
    QFont f;
    f.setPixelSize(24);
    f.setBold(true);
    p.setFont(f);
    p.setText(QStringLiteral("LIRRA"));
    p.setColors({QColor(Qt::white), QColor(Qt::white)});
    p.setShadowColor(shadow);
    QImage img(200, 40, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    {
      QPainter painter(&img);
      p.paint(&painter);
    }
    // First and last rows with a dark, visible pixel; last row with a white
    // one.
    int firstDark = -1, lastDark = -1, lastWhite = -1;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        const QColor c = QColor::fromRgba(img.pixel(x, y));
        if (c.alpha() > 40 && c.red() < 100) {
          if (firstDark < 0) firstDark = y;
          lastDark = y;
        }
        if (c.alpha() > 200 && c.red() > 200) lastWhite = y;
      }
    return std::make_tuple(firstDark, lastDark, lastWhite);
  };
  const auto [noneFirst, noneLast, textBottom] = darkRows(Qt::transparent);
  EXPECT_EQ(noneFirst, -1) << "no shadow, no dark pixel";
  EXPECT_EQ(noneLast, -1);
  ASSERT_GE(textBottom, 0);
  const auto [first, last, white] = darkRows(QColor(0, 0, 0, 0x80));
  ASSERT_GE(first, 0) << "the shadow is painted";
  EXPECT_GT(last, textBottom) << "below the text";
  EXPECT_EQ(white, textBottom) << "the text itself is still on top";
}

// The loading view's dots swell one after the other, stay inside the 56
// box and repeat each cycle; the dialog's arc turns once per cycle.
TEST(LoadingAnimation, FramesFollowTheProgressAndStayInsideTheItem) {
  const QSizeF box(56, 56);
  const QRectF inside(QPointF(0, 0), box);
  struct Row {
    double progress;
    int biggest;  // the dot at its largest
  };
  for (const Row r : {Row{0.0, 0}, Row{1.0 / 3, 1}, Row{2.0 / 3, 2}, Row{0.999, 0}}) {
    // Adding 0.5 places each row at a dot's peak. Progress 0, 1/3 and 2/3 peak dots 0, 1 and 2. At
    // 0.999 the cycle wraps back to dot 0. Ties keep the lower index, because the comparison is
    // strict.
    const auto dots = LoadingAnimation::dots(r.progress + 0.5, box);  // + half: the peak
    ASSERT_EQ(dots.size(), 3);
    int biggest = 0;
    for (int i = 0; i < 3; ++i) {
      const auto& d = dots[i];
      EXPECT_TRUE(inside.contains(
          QRectF(d.centre.x() - d.radius, d.centre.y() - d.radius, 2 * d.radius, 2 * d.radius)))
          << r.progress << " dot " << i;
      EXPECT_GT(d.opacity, 0.3);
      if (d.radius > dots[biggest].radius) biggest = i;
    }
    EXPECT_EQ(biggest, r.biggest) << r.progress;
  }
  // Progress 0.2 and 1.2 give the same radius, so the animation repeats with a period of 1. An
  // empty box yields no dots.
  const auto a0 = LoadingAnimation::dots(0.2, box);
  const auto a1 = LoadingAnimation::dots(1.2, box);
  EXPECT_DOUBLE_EQ(a0[1].radius, a1[1].radius) << "a cycle repeats";
  EXPECT_TRUE(LoadingAnimation::dots(0.5, QSizeF(0, 0)).isEmpty());

  const QSizeF dialog(80, 80);
  // From progress 0 to 0.25, the start angle drops by 90 degrees and the span becomes more
  // negative. The arc's box, widened by half the pen, must stay inside the 80 × 80 dialog.
  const auto arc0 = LoadingAnimation::arc(0, dialog);
  const auto arc1 = LoadingAnimation::arc(0.25, dialog);
  EXPECT_DOUBLE_EQ(arc0.startDeg - arc1.startDeg, 90) << "a quarter turn, clockwise";
  EXPECT_LT(arc1.spanDeg, arc0.spanDeg) << "the arc grows (clockwise spans are negative)";
  EXPECT_TRUE(QRectF(0, 0, 80, 80)
                  .contains(arc0.box.adjusted(-arc0.penWidth / 2, -arc0.penWidth / 2,
                                              arc0.penWidth / 2, arc0.penWidth / 2)));
}

TEST(LoadingAnimation, PaintsItsFramesInTheAccentColour) {
  // The Loading kind is drawn in a 56 box and FutureLoading in an 80 box. Frames at progress 0.5
  // and 0.1 must differ.
  const auto render = [](LoadingAnimation::Kind kind, double progress) {
    LoadingAnimation item;
    item.setKind(kind);
    item.setSize(kind == LoadingAnimation::Kind::Loading ? QSizeF(56, 56) : QSizeF(80, 80));
    item.setProgress(progress);
    QImage img(item.size().toSize(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    item.paint(&p);
    return img;
  };
  for (auto kind : {LoadingAnimation::Kind::Loading, LoadingAnimation::Kind::FutureLoading}) {
    const QImage a = render(kind, 0.5);  // the first dot at its fullest
    const QImage b = render(kind, 0.1);
    EXPECT_NE(a, b) << "frames differ";
    bool accent = false;
    // The scan stops at the first fully opaque pixel that passes the accent thresholds: red under
    // 20, green over 240 and blue over 180.
    for (int y = 0; y < a.height() && !accent; ++y)
      for (int x = 0; x < a.width() && !accent; ++x) {
        const QColor c = a.pixelColor(x, y);
        accent = c.alpha() == 255 && c.green() > 240 && c.blue() > 180 && c.red() < 20;
      }
    EXPECT_TRUE(accent) << "drawn in 0xFF08F9BF";
  }
}

}  // namespace
