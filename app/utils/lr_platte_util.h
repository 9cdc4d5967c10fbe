#pragma once

// Album-art palette: the dominant colour families of a picture and the two
// background tones of the full play page derived from a colour.
//
// Colours are 0xAARRGGBB. HSV: hue in degrees 0 up to 360 (0 for greys),
// saturation and value 0..1. Bands compare saturation and value in percent
// against whole-number bounds, all inclusive, so values strictly between two
// neighbouring bounds (S 5..6, V 9..10, 24..25, 49..50, 74..75, H 20..21,
// 40..41, ...) fall in no band:
//
//   band  S        V         H
//   1     0-5      75-100    any      light greys, white
//   2     0-5      50-74     any      middle greys
//   3     0-5      25-49     any      dark greys
//   4     0-5      10-24     any      very dark greys
//   5     0-100    0-9       any      black
//   6     6-100    10-100    330-360 or 0-20   red
//   7..13 6-100    10-100    21-40, 41-75, 76-155, 156-190, 191-256,
//                            257-295, 296-329
// The first band (1 to 13) that holds a colour is its band.
//
// fromImage counts every pixel (no sampling); the answer is the average of
// the most common band and of the second one (ties go to the band met first
// in row order from the top left), or the first twice when there is one band.
// Band 6 averages its hue across 0: hues 0..20 count as hue + 360.
//
// Thread rule: App thread only for the loaders; the pure functions anywhere.

#include <QImage>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QCoroTask>

class CancelToken;

struct HsvColor {
  double alpha = 1;       // 0..1
  double hue = 0;         // degrees, 0 up to 360
  double saturation = 0;  // 0..1
  double value = 0;       // 0..1

  static HsvColor fromArgb(quint32 argb);
  // Channels rounded to the nearest of 0..255.
  quint32 toArgb() const;
};

struct LRPlatteColor {
  quint32 mainColor = 0;
  quint32 secondColor = 0;
  bool operator==(const LRPlatteColor&) const = default;
};

enum class ColorModeEnum { playTop, playBottom };

// A picture that did not give its first frame in time (a picture that fails
// to load gives none, so it ends here too).
class PlatteTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a picture comes from. firstFrame() gives the first decoded frame, or
// none when the picture cannot be loaded; it stops early when token is
// cancelled.
class PlatteImageSource {
 public:
  virtual ~PlatteImageSource() = default;
  virtual QString text() const = 0;
  virtual QCoro::Task<std::optional<QImage>> firstFrame(QPointer<CancelToken> token) = 0;
};

// One fetch of a picture on the network, without any cache: the decoded
// picture, or none on any failure (no answer, a status outside 200..299,
// bytes that do not decode); it stops early when token is cancelled. The
// service client gives it (HttpUtils::fetchImage), and the start-up installs
// it with LRPlatteUtil::setImageFetcher.
using PlatteImageFetcher =
    std::function<QCoro::Task<std::optional<QImage>>(QString url, QPointer<CancelToken> token)>;

// A picture on the network, fetched through the installed fetcher at scale
// 1.0; a failed fetch is tried again up to `retries` more times, retryDelayMs
// apart on AppClock. Without a fetcher every try fails with an error line.
class NetworkPlatteImage : public PlatteImageSource {
 public:
  explicit NetworkPlatteImage(QString url, int retries = 3, qint64 retryDelayMs = 100);
  QString text() const override;
  QCoro::Task<std::optional<QImage>> firstFrame(QPointer<CancelToken> token) override;

 private:
  QString m_url;
  int m_retries;
  qint64 m_retryDelayMs;
};

namespace LRPlatteUtil {

inline constexpr qint64 kLoadTimeoutMs = 15000;
// The pair for an empty URL or a picture without any banded pixel.
inline constexpr quint32 kDefaultColor = 0xFF268CDA;

// Installs how network pictures are fetched (an empty function removes it).
void setImageFetcher(PlatteImageFetcher fetcher);

// The band 1..13 of a colour, or none.
std::optional<int> transGroup(const HsvColor& color);
std::optional<int> transGroup(quint32 argb);

// The palette of an image's pixels; none when no pixel falls in a band.
// Throws std::runtime_error when the pixels cannot be read (a null image).
std::optional<LRPlatteColor> fromImage(const QImage& image);

// Waits up to 15 s of AppClock for the source's first frame, then
// fromImage. Throws PlatteTimeoutError "Timeout occurred trying to load from
// <source text>" when no frame came in time.
QCoro::Task<std::optional<LRPlatteColor>> fromImageProvider(
    std::shared_ptr<PlatteImageSource> source);

// The play page's background tone for a colour (none: the default tone).
quint32 transColor(std::optional<quint32> color, ColorModeEnum mode = ColorModeEnum::playTop);

}  // namespace LRPlatteUtil

namespace colors {

// The palette of the album picture at url: 0xFF268CDA twice for an empty URL
// (nothing loaded) or a picture without banded pixels. The errors of
// fromImageProvider reach the caller.
QCoro::Task<LRPlatteColor> getImageLRColor(QString url);

}  // namespace colors
