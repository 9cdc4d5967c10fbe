// Feeds arbitrary bytes, as the answer of "play/music/v2/checkRight", to the
// reader of the play right, and checks what the playback model relies on: a
// failure is a JsonReader::Error (never a crash, never another exception),
// with the right state as far as it got; an answer that is not status 200,
// or not accepted ("200" as text, or "success"), leaves the state as it was;
// an accepted answer grants the full song only for the statuses 1, 2, 4, 5,
// 6 and 7, the member's quality only for 6, and withdraws the song only for
// 0; the preview is always stamped, and filled only from a status-3 answer.

#include <cstdint>
#include <memory>

#include "data/song.h"
#include "fuzz_side.h"
#include "http/http_types.h"
#include "models/playback/music_30s_part_info.h"
#include "models/playback/song_play_right.h"
#include "utils/json_reader.h"

namespace {

using fuzz_side::check;
using Json = JsonReader::Json;

struct State {
  bool full = false;
  bool vip = false;
  QString error;
  explicit State(const Song& s)
      : full(s.payInfo->hasCheckedPlayRight), vip(s.hasServerVipRight), error(s.error()) {}
  bool operator==(const State&) const = default;
};

// The status of an accepted answer, as the service means it: an integer that
// fits, or none.
std::optional<int> statusOf(const Json& body) {
  const auto d = body.find("data");
  if (d == body.end() || !d->is_object()) return std::nullopt;
  const auto s = d->find("status");
  if (s == d->end() || !s->is_number_integer()) return std::nullopt;
  if (s->is_number_unsigned()) {
    const auto u = s->get<uint64_t>();
    return u <= uint64_t(INT32_MAX) ? std::optional<int>(int(u)) : std::nullopt;
  }
  const auto n = s->get<int64_t>();
  return n >= INT32_MIN && n <= INT32_MAX ? std::optional<int>(int(n)) : std::nullopt;
}

bool isAccepted(const Json& body) {
  const auto c = body.find("code");
  const auto m = body.find("msg");
  return (c != body.end() && c->is_string() && c->get<std::string>() == "200") ||
         (m != body.end() && m->is_string() && m->get<std::string>() == "success");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte: the song's state before the check (bits 0-2) and the
  // HTTP status (bits 5-7: mostly 200, sometimes none or another one).
  const uint8_t how = data[0];
  auto song = std::make_shared<Song>();
  song->id = 42;
  song->payInfo->hasCheckedPlayRight = how & 1;
  song->hasServerVipRight = how & 2;
  if (how & 4) song->payInfo->music30sPartInfo = std::make_shared<Music30sPartInfo>(song->id);
  std::optional<HttpResponse> response;
  if ((how >> 5) != 7) {
    response.emplace();
    response->statusCode = (how >> 5) == 6 ? 404 : 200;
    response->body = QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
  }
  const State before(*song);
  const auto preview = song->payInfo->music30sPartInfo;
  fuzz_side::nowMs = fuzz_side::kStartMs + 1000;

  bool failed = false;
  try {
    SongExt::applyRightAnswer(*song, response);
  } catch (const JsonReader::Error&) {
    failed = true;  // the check logs it; the state stays as far as it got
  }
  const State after(*song);
  if (preview) check(preview->fetchTime == fuzz_side::nowMs);
  // The right is never granted without the full song.
  check(!after.vip || after.full || before.vip);

  if (!response || response->statusCode != 200) {
    check(!failed && after == before);
    return 0;
  }
  Json body;
  try {
    body = JsonReader::parseObject(response->body.toStdString());
  } catch (const JsonReader::Error&) {
    check(failed && after == before);
    return 0;
  }
  if (!isAccepted(body)) {
    check(!failed && after == before);
    return 0;
  }
  if (failed) return 0;
  const std::optional<int> status = statusOf(body);
  const int s = status.value_or(-1);
  const bool grants = s == 1 || s == 2 || s == 4 || s == 5 || s == 6 || s == 7;
  check(after.full == grants);
  check(after.vip == (before.vip || s == 6));
  check(after.error == (s == 0 ? QStringLiteral("SONG_OFFLINE") : before.error));
  const auto& filled = song->payInfo->music30sPartInfo;
  if (s != 3) {
    check(filled == preview);
  } else if (filled && filled->isValid()) {
    // A preview to play: an address and a clip inside the song.
    check(!filled->url.isEmpty() && filled->start < filled->end);
    check(filled->errorCode.isEmpty());
  }
  return 0;
}
