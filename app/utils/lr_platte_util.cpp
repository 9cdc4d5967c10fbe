/*
 * Turns a picture into a two-colour palette and turns a colour into a play-page background tone.
 * Each pixel is converted to HSV, sorted into one of thirteen bands, and the two bands with the
 * most pixels are averaged back to ARGB. A network picture is fetched through one process-wide
 * fetcher function with retries, and the whole load runs under a time limit whose token ends a
 * source that never yields a frame. getImageLRColor filters the address and falls back to the
 * default pair when there is no palette.
 */
#include "utils/lr_platte_util.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include <QUrl>

#include <QCoroSignal>

#include "utils/app_clock.h"
#include "utils/call_gate.h"
#include "utils/cancel_token.h"
#include "utils/debug_print.h"

// ------------------------------------------------------------------ HSV

HsvColor HsvColor::fromArgb(quint32 argb) {
  // Channels are unpacked from 0xAARRGGBB and scaled to 0..1, so 0x80 gives about 0.502.
  const double a = ((argb >> 24) & 0xFF) / 255.0;
  const double r = ((argb >> 16) & 0xFF) / 255.0;
  const double g = ((argb >> 8) & 0xFF) / 255.0;
  const double b = (argb & 0xFF) / 255.0;
  const double max = std::max({r, g, b});
  const double min = std::min({r, g, b});
  const double delta = max - min;
  double hue = 0;
  // Greys (delta 0) keep hue 0; QColor would give them -1.
  if (delta > 0) {
    // Hue comes from whichever channel is largest. With r=1, g=0, b=0.5 the red branch gives 60 *
    // fmod(-0.5, 6) = -30, and the wrap below turns that into 330.
    if (max == r)
      hue = 60.0 * std::fmod((g - b) / delta, 6.0);
    else if (max == g)
      hue = 60.0 * ((b - r) / delta + 2);
    else
      hue = 60.0 * ((r - g) / delta + 4);
    if (hue < 0) hue += 360;
  }
  HsvColor c;
  c.alpha = a;
  c.hue = hue;
  // Black has max 0, so saturation is set to 0 instead of dividing by zero.
  c.saturation = max == 0 ? 0 : delta / max;
  c.value = max;
  return c;
}

quint32 HsvColor::toArgb() const {
  // The double fmod brings any hue, including negative ones, into 0 up to 360. For example, -30
  // becomes 330 and 370 becomes 10.
  const double h = std::fmod(std::fmod(hue, 360.0) + 360.0, 360.0);
  const double chroma = saturation * value;
  // The secondary component rises and falls across each 60-degree sector. At h=30 it is chroma *
  // (1 - |0.5 - 1|) = chroma / 2.
  const double secondary = chroma * (1 - std::abs(std::fmod(h / 60.0, 2.0) - 1));
  const double match = value - chroma;
  double r = 0, g = 0, b = 0;
  if (h < 60) {
    r = chroma, g = secondary;
  } else if (h < 120) {
    r = secondary, g = chroma;
  } else if (h < 180) {
    g = chroma, b = secondary;
  } else if (h < 240) {
    g = secondary, b = chroma;
  } else if (h < 300) {
    r = secondary, b = chroma;
  } else {
    r = chroma, b = secondary;
  }
  // Each channel is rounded and clamped, so float drift just above 1.0 still packs as 255 and
  // cannot spill into the next byte.
  auto channel = [](double v) { return quint32(std::clamp<long>(std::lround(v * 255.0), 0, 255)); };
  return channel(alpha) << 24 | channel(r + match) << 16 | channel(g + match) << 8 |
         channel(b + match);
}

// ------------------------------------------------------------------ bands

namespace {

// A band's bounds are in percent for saturation and value and in degrees for hue, and every
// comparison through in() includes both ends.
struct Band {
  int number;
  double sMin, sMax, vMin, vMax;
  double hMin, hMax;  // band 6 also holds 0..20
};

// Order matters: the scan stops at the first match. A dark colour with S 50 and V 5 fails the grey
// bands on saturation and is caught by band 5.
constexpr Band kBands[] = {
    {1, 0, 5, 75, 100, 0, 360},      {2, 0, 5, 50, 74, 0, 360},
    {3, 0, 5, 25, 49, 0, 360},       {4, 0, 5, 10, 24, 0, 360},
    {5, 0, 100, 0, 9, 0, 360},       {6, 6, 100, 10, 100, 330, 360},
    {7, 6, 100, 10, 100, 21, 40},    {8, 6, 100, 10, 100, 41, 75},
    {9, 6, 100, 10, 100, 76, 155},   {10, 6, 100, 10, 100, 156, 190},
    {11, 6, 100, 10, 100, 191, 256}, {12, 6, 100, 10, 100, 257, 295},
    {13, 6, 100, 10, 100, 296, 329},
};

bool in(double x, double lo, double hi) {
  return x >= lo && x <= hi;
}

struct BandPixels {
  int number = 0;
  std::vector<HsvColor> pixels;
};

// The mean is taken over every stored pixel; fromImage only creates bands that hold at least one
// pixel, so n is never 0 there.
HsvColor average(const BandPixels& band) {
  double a = 0, h = 0, s = 0, v = 0;
  for (const HsvColor& p : band.pixels) {
    a += p.alpha;
    s += p.saturation;
    v += p.value;
    // Red wraps around 0: 350 and 20 are 30 degrees apart, not 330.
    h += (band.number == 6 && p.hue <= 20) ? p.hue + 360 : p.hue;
  }
  const double n = double(band.pixels.size());
  HsvColor mean;
  mean.alpha = a / n;
  mean.saturation = s / n;
  mean.value = v / n;
  mean.hue = h / n;
  // Take band-6 hues 350 and 20: the sum 350 + 380 = 730 averages to 365, which is brought back to
  // 5.
  if (mean.hue > 360) mean.hue -= 360;
  return mean;
}

}  // namespace

namespace LRPlatteUtil {

std::optional<int> transGroup(const HsvColor& c) {
  const double s = c.saturation * 100;
  const double v = c.value * 100;
  for (const Band& b : kBands) {
    if (!in(s, b.sMin, b.sMax) || !in(v, b.vMin, b.vMax)) continue;
    // With hue 10, S 80 and V 60, bands 1 to 4 fail on saturation and band 5 fails on value. Band
    // 6 misses 330..360 but matches through the extra 0..20 range.
    if (in(c.hue, b.hMin, b.hMax) || (b.number == 6 && in(c.hue, 0, 20))) return b.number;
  }
  return std::nullopt;
}

std::optional<int> transGroup(quint32 argb) {
  return transGroup(HsvColor::fromArgb(argb));
}

std::optional<LRPlatteColor> fromImage(const QImage& image) {
  // Converting to RGBA8888 fixes the byte order for the loop below. A null source gives a null
  // result, which is reported as an exception.
  const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
  if (rgba.isNull()) throw std::runtime_error("the picture's pixels cannot be read");
  // Bands in the order in which each was first met.
  std::vector<BandPixels> bands;
  for (int y = 0; y < rgba.height(); ++y) {
    const uchar* row = rgba.constScanLine(y);
    for (int x = 0; x < rgba.width(); ++x) {
      const uchar* p = row + 4 * x;
      // In RGBA8888 the bytes run R, G, B, A, and they are repacked here as 0xAARRGGBB.
      const quint32 argb = quint32(p[3]) << 24 | quint32(p[0]) << 16 | quint32(p[1]) << 8 | p[2];
      const HsvColor hsv = HsvColor::fromArgb(argb);
      const std::optional<int> band = transGroup(hsv);
      if (!band) continue;
      // A linear search is enough because there are at most thirteen bands.
      auto it = std::find_if(bands.begin(), bands.end(),
                             [&](const BandPixels& b) { return b.number == *band; });
      if (it == bands.end()) {
        bands.push_back(BandPixels{*band, {}});
        it = bands.end() - 1;
      }
      it->pixels.push_back(hsv);
    }
  }
  if (bands.empty()) return std::nullopt;
  // stable_sort keeps first-met order among bands of equal size, which decides ties.
  std::stable_sort(bands.begin(), bands.end(), [](const BandPixels& a, const BandPixels& b) {
    return a.pixels.size() > b.pixels.size();
  });
  LRPlatteColor out;
  out.mainColor = average(bands[0]).toArgb();
  // With a single band, both colours are the same average.
  out.secondColor = bands.size() > 1 ? average(bands[1]).toArgb() : out.mainColor;
  return out;
}

quint32 transColor(std::optional<quint32> color, ColorModeEnum mode) {
  const bool bottom = mode == ColorModeEnum::playBottom;
  const quint32 defaultTone = bottom ? 0xFF404347 : 0xFF252729;
  if (!color) return defaultTone;
  HsvColor hsv = HsvColor::fromArgb(*color);
  const std::optional<int> band = transGroup(hsv);
  // Colours in no band, and the lighter grey bands 1 to 3, give the mode's default tone.
  if (!band || *band <= 3) return defaultTone;
  // Very dark greys and black (bands 4 and 5) get a fixed darker tone instead of a derived one.
  if (*band <= 5) return bottom ? 0xFF38393D : 0xFF1D1E1F;
  // Saturation top, saturation bottom, value top, value bottom.
  static constexpr double kTones[8][4] = {
      {0.3, 0.3, 0.24, 0.32},  {0.4, 0.38, 0.22, 0.34}, {0.25, 0.25, 0.2, 0.28},
      {0.2, 0.18, 0.22, 0.3},  {0.2, 0.2, 0.22, 0.28},  {0.3, 0.3, 0.24, 0.32},
      {0.26, 0.26, 0.24, 0.3}, {0.24, 0.24, 0.22, 0.3},
  };
  // Rows map band 6 to row 0 and band 13 to row 7. Only saturation and value are replaced, so the
  // colour's hue and alpha carry through.
  const double* t = kTones[*band - 6];
  hsv.saturation = bottom ? t[1] : t[0];
  hsv.value = bottom ? t[3] : t[2];
  return hsv.toArgb();
}

}  // namespace LRPlatteUtil

// ------------------------------------------------------------------ loading

NetworkPlatteImage::NetworkPlatteImage(QString url, int retries, qint64 retryDelayMs)
    : m_url(std::move(url)), m_retries(retries), m_retryDelayMs(retryDelayMs) {}

QString NetworkPlatteImage::text() const {
  return QStringLiteral("NetworkImage(\"%1\", scale: 1.0)").arg(m_url);
}

namespace {

// A function-local static holds the one fetcher shared by every load. It is empty until
// setImageFetcher installs one.
PlatteImageFetcher& imageFetcher() {
  static PlatteImageFetcher fetcher;
  return fetcher;
}

// One fetch of the picture through the installed fetcher; none on any
// failure, and none (with an error line) while no fetcher is installed.
QCoro::Task<std::optional<QImage>> fetchOnce(QString url, QPointer<CancelToken> token) {
  // The fetcher is copied, so a setImageFetcher call during the await does not touch the call that
  // is already running.
  const PlatteImageFetcher fetcher = imageFetcher();
  if (!fetcher) {
    lrLogError("palette", "fetch", QStringLiteral("no image fetcher installed"));
    co_return std::nullopt;
  }
  co_return co_await fetcher(std::move(url), token);
}

// The first frame, or an empty image once token is cancelled: a source
// without a frame never answers by itself, so the time limit decides.
QCoro::Task<QImage> frameOrWait(std::shared_ptr<PlatteImageSource> source,
                                QPointer<CancelToken> token) {
  std::optional<QImage> frame = co_await source->firstFrame(token);
  if (frame) co_return *frame;
  // With no token, or one already cancelled, an empty image is returned at once.
  if (token && !token->isCancelled()) co_await qCoro(token.data(), &CancelToken::cancelled);
  co_return QImage();
}

std::function<QCoro::Task<QImage>(QPointer<CancelToken>)> frameCall(
    std::shared_ptr<PlatteImageSource> source) {
  // The lambda's shared_ptr keeps the source alive for as long as the frame call exists.
  return [source](QPointer<CancelToken> token) { return frameOrWait(source, token); };
}

}  // namespace

QCoro::Task<std::optional<QImage>> NetworkPlatteImage::firstFrame(QPointer<CancelToken> token) {
  // Members are copied into locals before the first suspension, and only these locals are read
  // after any await.
  const QString url = m_url;
  const int retries = m_retries;
  const qint64 delay = m_retryDelayMs;
  // There are retries + 1 tries. With the defaults that is 4 fetches separated by 3 waits of 100
  // ms.
  for (int attempt = 0; attempt <= retries; ++attempt) {
    if (attempt > 0) co_await AppClock::sleep(delay);
    // Cancellation is checked after each wait, so a cancelled load makes no further fetch.
    if (token && token->isCancelled()) break;
    std::optional<QImage> image = co_await fetchOnce(url, token);
    if (image) co_return image;
  }
  co_return std::nullopt;
}

namespace LRPlatteUtil {

void setImageFetcher(PlatteImageFetcher fetcher) {
  imageFetcher() = std::move(fetcher);
}

QCoro::Task<std::optional<LRPlatteColor>> fromImageProvider(
    std::shared_ptr<PlatteImageSource> source) {
  // The text is read before the wait so it can go into the timeout message.
  const QString text = source->text();
  Limited<QImage> frame = co_await callWithTimeLimit<QImage>(frameCall(source), kLoadTimeoutMs);
  if (frame.timedOut())
    throw PlatteTimeoutError(("Timeout occurred trying to load from " + text).toStdString());
  // If the frame arrives as an empty QImage, fromImage throws runtime_error.
  const QImage image = *frame.value;
  co_return fromImage(image);
}

}  // namespace LRPlatteUtil

namespace colors {

QCoro::Task<LRPlatteColor> getImageLRColor(QString url) {
  const LRPlatteColor fallback{LRPlatteUtil::kDefaultColor, LRPlatteUtil::kDefaultColor};
  if (url.isEmpty()) co_return fallback;
  // Only a picture on the network is fetched; another address from the
  // service ("file:", "data:", ...) is never read, and waiting the time
  // limit for it would only hold the song's start.
  const QUrl parsed(url);
  // The scheme is lower-cased so "HTTPS:" passes, and an address with no host is refused as well.
  const QString scheme = parsed.scheme().toLower();
  if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
      parsed.host().isEmpty()) {
    lrLogWarn(QStringLiteral("picture"), QStringLiteral("refused"),
              QStringLiteral("no palette from a non-http(s) address: ") + url.left(200));
    co_return fallback;
  }
  auto source = std::make_shared<NetworkPlatteImage>(url);
  std::optional<LRPlatteColor> palette = co_await LRPlatteUtil::fromImageProvider(source);
  // A picture with no banded pixel gives the default pair. Exceptions from loading are not caught
  // here.
  co_return palette.value_or(fallback);
}

}  // namespace colors
