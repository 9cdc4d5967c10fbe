/*
 * Fetches a song's 30-second preview from the audition service under a time limit and folds the
 * answer into the info. fetch corrects the id, skips an info that is still valid, and lets
 * concurrent callers share one request through a CallGate. request awaits the time-limited call
 * and hands the outcome to takeAnswer, which turns each caught exception, a timeout, a missing
 * response or unreadable JSON into errorCode. fetch30sInfo creates the info on the song's pay
 * information when there is none and fetches only when it is not valid.
 */
#include "models/playback/music_30s_part_info.h"

#include <QDate>
#include <QDateTime>
#include <QTimeZone>
#include <stdexcept>

#include "data/song_pay_info.h"
#include "http/http_utils.h"
#include "models/playback/service_answer.h"
#include "utils/app_clock.h"
#include "utils/call_gate.h"
#include "utils/debug_print.h"

namespace {

using Json = JsonReader::Json;

QCoro::Task<std::optional<HttpResponse>> auditionRequest(Json query, QPointer<CancelToken> token) {
  HttpUtils http;
  HttpUtils::RequestOptions options;
  options.data = std::move(query);
  options.cancelToken = token;
  co_return co_await http.request(QStringLiteral("service/music/audition"), std::move(options));
}

// Built outside the coroutine: g++ 12 cannot compile a braced initializer
// list inside a coroutine body and destroys a lambda's captures there twice.
std::function<QCoro::Task<std::optional<HttpResponse>>(QPointer<CancelToken>)> auditionCall(
    qint64 id) {
  const Json query = Json{{"id", id}};
  // The query is captured by value, so each call of the returned function sends the same id.
  return [query](QPointer<CancelToken> token) { return auditionRequest(query, token); };
}

}  // namespace

QCoro::Task<> Music30sPartInfo::fetch(qint64 rid) {
  if (rid != id) {
    debugPrint(
        QStringLiteral("Music30sPartInfo 片段查询 id: %1, 接口传入 rid：%2, id != rid需要后面纠正")
            .arg(id)
            .arg(rid));
    id = rid;
  }
  // errorCode is cleared only when a request is started or joined, so a valid info or a
  // non-positive id keeps whatever errorCode it had.
  if (isValid() || id <= 0) co_return;
  errorCode.clear();
  // A fetch already in flight is joined: this call waits on its gate and returns without sending a
  // second request.
  if (m_fetchFuture) {
    const std::shared_ptr<CallGate> inFlight = m_fetchFuture;
    co_await inFlight->wait();
    co_return;
  }
  const auto gate = std::make_shared<CallGate>();
  m_fetchFuture = gate;
  co_await request();
  // The gate is dropped only if it is still this fetch's, then opened so every joined waiter
  // resumes; a fetch after this point asks the service again.
  if (m_fetchFuture == gate) m_fetchFuture.reset();
  gate->open();
}

QCoro::Task<> Music30sPartInfo::request() {
  // The coroutine only awaits; the answer is read by plain code (g++ 12
  // miscompiles a co_return inside a try block of a coroutine).
  std::optional<Limited<std::optional<HttpResponse>>> answer;
  QString error;
  try {
    answer =
        co_await callWithTimeLimit<std::optional<HttpResponse>>(auditionCall(id), kFetchLimitMs);
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  takeAnswer(answer ? &*answer : nullptr, error);
}

void Music30sPartInfo::takeAnswer(const Limited<std::optional<HttpResponse>>* answer,
                                  const QString& error) {
  try {
    if (!answer) throw std::runtime_error(error.toStdString());
    if (answer->timedOut())
      throw std::runtime_error("TimeoutException after 0:00:06.000000: Future not completed");
    const std::optional<HttpResponse>& response = *answer->value;
    if (!response) throw std::runtime_error("no response");
    const Json body = JsonReader::parseObject(response->body.toStdString());
    // A body whose code is not 200 and whose message is not success leaves the info untouched with
    // errorCode empty; only an exception caught below sets kFetchCatchError.
    if (service_answer::codeIsNumber200(body) || service_answer::msgIsSuccess(body))
      fromJson(JsonReader::getObject(body, "data"));
  } catch (const std::exception& e) {
    errorCode = kFetchCatchError;
    debugPrint(
        QStringLiteral("fetch30AuditionInfo(%1): %2").arg(id).arg(QString::fromUtf8(e.what())));
  }
}

QCoro::Task<std::shared_ptr<Music30sPartInfo>> fetch30sInfo(std::shared_ptr<SongPayInfo> payInfo,
                                                            qint64 songId) {
  if (!payInfo->music30sPartInfo)
    payInfo->music30sPartInfo = std::make_shared<Music30sPartInfo>(songId);
  // Held here, so that the info outlives the fetch even when the song's
  // pay information is replaced meanwhile.
  const std::shared_ptr<Music30sPartInfo> info = payInfo->music30sPartInfo;
  if (info->isValid()) co_return info;
  co_await info->fetch(songId);
  co_return info;
}
