// Feeds arbitrary bytes, as the user centre's envelope, to the readers of
// the login QR code, its state and the login answer, and checks what the
// login dialog and the account model rely on: a failure is a
// JsonReader::Error (never a crash, never another exception); a code or a
// state comes only from an accepted answer ("200" with "success"); a login
// is accepted only with code "200" and a user, which carries the envelope's
// clock and writes back as JSON that reads as the same user; a refusal's
// statusCode is the code's number (0 when it is not all digits).

#include <cstdint>
#include <string>

#include "fuzz_side.h"
#include "http/base_result.h"
#include "http/user_api_service.h"
#include "utils/json_reader.h"

namespace {

using fuzz_side::check;

bool accepted(const BaseResult& r) {
  return r.code == QLatin1String("200") && r.msg && *r.msg == QLatin1String("success");
}

// The code as the refusal's statusCode must be: all ASCII digits that fit,
// else 0.
qint64 codeNumber(const QString& code) {
  if (code.isEmpty()) return 0;
  for (const QChar c : code)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return 0;
  bool ok = false;
  const qint64 n = code.toLongLong(&ok);
  return ok ? n : 0;
}

void readAnswer(uint8_t which, const BaseResult& r) {
  switch (which % 3) {
    case 0: {
      const auto code = UserApiAnswers::qrCode(r);
      check(code.has_value() == accepted(r));
      if (code && !r.dataObject()) check(code->isEmpty());
      break;
    }
    case 1: {
      const auto status = UserApiAnswers::qrCodeStatus(r);
      check(status.has_value() == accepted(r));
      if (status && !r.dataObject()) check(*status == 2);
      break;
    }
    case 2: {
      const UserApiAnswers::Login login = UserApiAnswers::login(r);
      const LoginResult& out = login.result;
      check(out.respCode == 200);
      check(out.result == login.user.has_value());
      if (r.code == QLatin1String("200")) {
        check(out.statusCode == 200 && out.msg.isEmpty());
        check(out.result == (r.dataObject() != nullptr));
      } else {
        check(!out.result);
        check(out.statusCode == codeNumber(r.code));
        check(out.msg == r.msgOrEmpty());
      }
      if (login.user) {
        check(login.user->curTime && *login.user->curTime == r.curTime);
        const JsonReader::Json written = login.user->toJson();
        check(User::fromJson(JsonReader::parse(JsonReader::dump(written))).sameRecord(*login.user));
      }
      // The login record's fields are plain text.
      (void)out.toJson();
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reader, the rest is the service's body.
  const QByteArray body(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
  try {
    readAnswer(data[0], BaseResult::fromJson(body));
  } catch (const JsonReader::Error&) {
    // Not an envelope, or data of the wrong JSON types: the call fails.
  }
  return 0;
}
