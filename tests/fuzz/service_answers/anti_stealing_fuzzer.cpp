// Feeds arbitrary bytes, as the answer of "play/music/v2/audioUrl", to the
// reader of the signed audio URL, and checks what the playback model relies
// on: the reader never throws and never crashes; an answer comes only from a
// status-200 body that is a JSON object; an answer without "data" has the
// defaults (format "mp3", bit rate "0", no address); success means an
// address came; the log form of an address is no longer than the address
// and a little prefix.

#include <cstdint>

#include "fuzz_side.h"
#include "http/anti_stealing.h"
#include "http/http_types.h"
#include "utils/json_reader.h"

namespace {

using fuzz_side::check;
using Json = JsonReader::Json;

void shortens(const QString& url) {
  const QString s = AntiStealing::simplifyUrl(url);
  check(s.size() <= url.size() + 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the status (mostly 200), the rest is the body.
  HttpResponse response;
  response.statusCode = data[0] < 0xF0 ? 200 : 200 + (data[0] & 0x0F) * 50;
  response.body = QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

  const std::optional<AntiStealingResult> r = AntiStealingResult::fromResponse(response);
  std::optional<Json> body;
  try {
    body = JsonReader::parseObject(response.body.toStdString());
  } catch (const JsonReader::Error&) {
  }
  if (response.statusCode != 200 || !body) {
    check(!r);
    return 0;
  }
  if (!r) return 0;  // a value of the wrong type in the object
  check(r->isSuccess() == (!r->audioUrl.isEmpty() || !r->audioHttpsUrl.isEmpty()));
  const auto d = body->find("data");
  if (d == body->end() || !d->is_object()) {
    check(r->format == QLatin1String("mp3") && r->bitrate == QLatin1String("0"));
    check(!r->isSuccess() && r->p2pAudioSourceId.isEmpty() && r->ekey.isEmpty());
  }
  shortens(r->audioUrl);
  shortens(r->audioHttpsUrl);
  // What the cache and the download channel are handed writes as JSON.
  (void)JsonReader::dump(r->toJson());
  return 0;
}
