// Feeds arbitrary bytes, as a few answers of the music service arriving one
// after another, to the server clock (HttpUtils::initSvrNow, then the
// envelope's "435" reset as request4BaseResult reads it), and checks what
// the signing relies on: a failure is a JsonReader::Error (never a crash,
// never another exception); until an answer of status 200 carries a
// "curTime" above 0 the clock is the local one; the first such answer sets
// it and later ones do not, except an envelope with code "435", which sets
// it from its own "curTime" (the local time when absent); svrNow is the
// service's time plus the local time passed since, never an overflow.

#include <cstdint>
#include <optional>

#include "fuzz_side.h"
#include "http/base_result.h"
#include "http/http_utils.h"
#include "utils/json_reader.h"

namespace {

using fuzz_side::check;
using Json = JsonReader::Json;

struct Model {
  std::optional<qint64> serverMark;
  qint64 localMark = 0;
  void reset(qint64 t) {
    if (t <= 0) return;
    serverMark = t;
    localMark = fuzz_side::nowMs;
  }
  qint64 now() const {
    if (!serverMark) return fuzz_side::nowMs;
    qint64 sum = 0;
    if (__builtin_add_overflow(fuzz_side::nowMs - localMark, *serverMark, &sum)) return INT64_MAX;
    return sum;
  }
};

// What one answer does to the model; false when the client fails the call
// on it (the envelope is not read then).
bool expect(Model& m, const HttpResponse& response, bool& threw) {
  threw = false;
  std::optional<Json> body;
  try {
    body = JsonReader::parse(response.body.toStdString());
  } catch (const JsonReader::Error&) {
  }
  if (!m.serverMark && response.statusCode == 200) {
    if (!body) return !(threw = true);
    if (body->is_object()) {
      const auto t = body->find("curTime");
      if (t != body->end() && !t->is_null()) {
        if (!t->is_number_integer() ||
            (t->is_number_unsigned() && t->get<uint64_t>() > uint64_t(INT64_MAX)))
          return !(threw = true);
        m.reset(t->get<int64_t>());
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HttpUtils::clearSvrNowForTesting();
  fuzz_side::nowMs = fuzz_side::kStartMs;
  Model model;
  check(HttpUtils::svrNow() == fuzz_side::nowMs);
  // Answers one after another, each one: a byte for its status (mostly 200)
  // and for the local time passed before it (in steps of about 18 hours), a
  // byte for the length of its body, then the body.
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t how = data[at];
    const size_t len = std::min<size_t>(data[at + 1], size - at - 2);
    HttpResponse response;
    response.statusCode = (how & 0x80) ? 503 : 200;
    response.body = QByteArray(reinterpret_cast<const char*>(data + at + 2), qsizetype(len));
    at += 2 + len;
    fuzz_side::nowMs += qint64(how & 0x7F) << 26;

    bool threw = false;
    const bool read = expect(model, response, threw);
    bool failed = false;
    try {
      HttpUtils::initSvrNow(response);
    } catch (const JsonReader::Error&) {
      failed = true;
    }
    check(failed == threw);
    check(HttpUtils::svrNow() == model.now());
    if (!read || response.statusCode != 200) continue;
    // The envelope: "435" resets the clock from its curTime.
    try {
      const BaseResult r = BaseResult::fromJson(response.body);
      if (r.code == QLatin1String("435")) model.reset(r.curTime);
    } catch (const JsonReader::Error&) {
    }
    check(HttpUtils::svrNow() == model.now());
  }
  return 0;
}
