#include "http/reply_tracker.h"

#include <QList>
#include <QNetworkReply>
#include <QPointer>
#include <utility>

#include <openssl/crypto.h>

#include "log/lr_log.h"

namespace {

// A request's transfer thread can still be in a TLS handshake when the process
// exits (a coroutine that nobody resumes keeps its manager alive); libcrypto's
// own exit handler would free its locks under that thread. The process ends
// without that clean-up: this runs before main, so before anything starts TLS.
[[maybe_unused]] const bool kTlsKeptAtExit = [] {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}();

struct Tracked {
  QList<QPointer<QNetworkReply>> replies;
  bool closing = false;
};

Tracked& tracked() {
  static Tracked t;
  return t;
}

}  // namespace

namespace ReplyTracker {

void track(QNetworkReply* reply) {
  if (!reply) return;
  Tracked& t = tracked();
  t.replies.removeIf(
      [](const QPointer<QNetworkReply>& r) { return r.isNull() || r->isFinished(); });
  if (t.closing) {
    LRLog::logError(
        "network", "",
        QStringLiteral("request after exit began, aborted: %1").arg(reply->url().path()));
    reply->abort();
    return;
  }
  t.replies.append(reply);
}

int inFlight() {
  int n = 0;
  for (const QPointer<QNetworkReply>& r : tracked().replies) n += !r.isNull() && !r->isFinished();
  return n;
}

int abortAll() {
  Tracked& t = tracked();
  t.closing = true;
  // Aborting resumes the waiting coroutine, which may start (and so track)
  // another request: work on a copy.
  const QList<QPointer<QNetworkReply>> replies = std::exchange(t.replies, {});
  int aborted = 0;
  for (const QPointer<QNetworkReply>& r : replies) {
    if (r.isNull() || r->isFinished()) continue;
    r->abort();
    ++aborted;
  }
  if (aborted > 0)
    LRLog::logInfo("network", "",
                   QStringLiteral("exit: %1 request(s) in flight aborted").arg(aborted));
  return aborted;
}

void resetForTesting() {
  tracked() = Tracked{};
}

}  // namespace ReplyTracker
