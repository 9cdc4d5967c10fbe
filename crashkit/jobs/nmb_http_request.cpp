/*
 * Sends one POST per request object through a shared Qt network thread and hands the body, status,
 * headers and any transport error to a completion. start() checks and sets loading_ under mutex_,
 * then posts the request to the thread's context object. The reply's finished handler takes the
 * completion out under the same mutex, so it runs at most once. Both posted lambdas hold only a
 * weak pointer, so the object must be owned by a shared_ptr, and a dropped request is skipped.
 */
#include "jobs/nmb_http_request.h"

#include <strings.h>
#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>
#include <QUrl>

#include "env/nmb_build_settings.h"
#include "log/nmb_platform_log.h"

namespace crashkit {

namespace {

// Atomic because tests may set it on any thread while the network thread reads it for each new
// request. A change reaches only requests built after it.
std::atomic<int> gNmbHttpTimeoutMs{NMBHttpRequest::kTimeoutMs};

// The network thread and its access manager, made on first use; ended when
// the application object goes (transfers still running are aborted, their
// jobs end with the error, and the wait is bounded).
class NMBNetworkThread {
 public:
  static NMBNetworkThread& shared() {
    // Made with new and never deleted, so stop() can still reach it while the application object
    // is being torn down. The static's initialisation runs once even with racing threads.
    static NMBNetworkThread* t = new NMBNetworkThread();
    return *t;
  }
  QObject* context() { return context_; }
  QNetworkAccessManager* manager() { return manager_; }

 private:
  NMBNetworkThread() {
    thread_ = new QThread();
    thread_->setObjectName(QStringLiteral("nimbra.network"));
    context_ = new QObject();
    // Lambdas posted to an object moved to the thread run on that thread.
    context_->moveToThread(thread_);
    thread_->start();
    // The access manager is made on the network thread, which it then belongs to, as a child of
    // context_. The blocking call makes sure manager_ is set before the constructor returns.
    QMetaObject::invokeMethod(
        context_,
        [this] {
          manager_ = new QNetworkAccessManager(context_);
          manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        },
        Qt::BlockingQueuedConnection);
    // Runs stop() when the QCoreApplication is destroyed.
    qAddPostRoutine(&NMBNetworkThread::stop);
  }
  static void stop() {
    NMBNetworkThread& t = shared();
    // A second call, or one after the thread ended, does nothing.
    if (!t.thread_->isRunning()) return;
    QMetaObject::invokeMethod(
        t.context_,
        [&t] {
          // Each abort makes its reply emit finished, so pending completions get their error
          // before the manager, and the replies with it, are deleted.
          for (QNetworkReply* r : t.manager_->findChildren<QNetworkReply*>()) r->abort();
          delete t.manager_;
          t.manager_ = nullptr;
        },
        Qt::BlockingQueuedConnection);
    t.thread_->quit();
    // After 2000 ms the thread is left running, and only a log line notes it.
    if (!t.thread_->wait(2000)) nmbLogError("the kit's network thread did not end in 2 s");
  }
  QThread* thread_ = nullptr;
  QObject* context_ = nullptr;
  QNetworkAccessManager* manager_ = nullptr;
};

bool nmbFormKeeps(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_' || c == ' ';
}

}  // namespace

// Linear search where the first match wins; strcasecmp folds ASCII letters only.
std::optional<std::string> NMBHttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return std::nullopt;
}

std::string NMBHttpRequest::formEncode(const std::string& value) {
  // Letters and digits of any script stay: the code points outside ASCII
  // that are letters or numbers are kept whole (Qt's character classes).
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes that are not valid UTF-8 become U+FFFD, which is not a letter, so they come out as
  // %EF%BF%BD.
  const QString text = QString::fromUtf8(value.data(), qsizetype(value.size()));
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar ch = text[i];
    // A high surrogate joined with the next unit gives the code point and its four UTF-8 bytes;
    // the index then skips the low half.
    const bool pair = ch.isHighSurrogate() && i + 1 < text.size();
    const char32_t cp = pair ? QChar::surrogateToUcs4(ch, text[i + 1]) : ch.unicode();
    const QString one = pair ? text.mid(i, 2) : QString(ch);
    if (pair) ++i;
    const QByteArray utf8 = one.toUtf8();
    const bool asciiKeep = utf8.size() == 1 && nmbFormKeeps(uchar(utf8[0]));
    const bool letterOrDigit = cp > 0x7F && (QChar::isLetter(cp) || QChar::isNumber(cp));
    // Example: "a b/é" keeps a, the space and b, turns "/" into %2F and keeps "é" as its two UTF-8
    // bytes. The space later becomes "+", giving "a+b%2Fé".
    if (asciiKeep || letterOrDigit) {
      out.append(utf8.constData(), size_t(utf8.size()));
      continue;
    }
    for (char b : utf8) {
      out.push_back('%');
      out.push_back(hex[uchar(b) >> 4]);
      out.push_back(hex[uchar(b) & 15]);
    }
  }
  // Done last, after any "+" in the input has already become %2B, so a "+" in the output only ever
  // stands for a space.
  for (auto& c : out)
    if (c == ' ') c = '+';
  return out;
}

void NMBHttpRequest::setTimeoutForTests(int ms) {
  gNmbHttpTimeoutMs = ms;
}

NMBHttpRequest::NMBHttpRequest(std::string url, std::string body,
                               std::vector<std::pair<std::string, std::string>> headers,
                               Completion completion)
    : url_(std::move(url)), body_(std::move(body)), completion_(std::move(completion)) {
  // An empty url falls back to the build's default address.
  if (url_.empty()) url_ = nmbDefaultTLSRequestUrl();
  nmbLogDebug("Requesting with url " + url_);
  std::string lower = url_;
  for (auto& c : lower) c = char(std::tolower(uchar(c)));
  // The scheme test runs on a lowercased copy, so "HTTPS:" counts too. The tls header comes before
  // the caller's headers, whose names stay as given.
  if (lower.rfind("https:", 0) == 0) headers_.emplace_back("tls", "1");
  for (auto& [k, v] : headers) headers_.emplace_back(k, formEncode(v));
}

void NMBHttpRequest::start() {
  nmbLogDebug("start request!");
  {
    std::lock_guard lock(mutex_);
    // Both tests run under the mutex, so two racing calls cannot both post. A request whose
    // completion already ran has none left, so it cannot be started again.
    if (loading_ || !completion_) {
      nmbLogDebug(std::string("isLoading = ") + (loading_ ? "YES" : "NO") +
                  ", completionBlock = " + (completion_ ? "YES" : "NO") + "!");
      return;
    }
    loading_ = true;
  }
  // Without an application object the completion runs at once on the caller's thread, with an
  // empty body and response and code -1.
  if (!QCoreApplication::instance()) {
    // Qt's network stack needs the application object; fail loudly.
    nmbLogError("no application object: the report cannot be sent");
    loading_ = false;
    Completion c;
    {
      std::lock_guard lock(mutex_);
      c = std::move(completion_);
    }
    if (c) c({}, {}, NMBHttpError{-1, "no application object"});
    return;
  }
  // weak_from_this is empty unless a shared_ptr owns the object, and in that case nothing is sent.
  std::weak_ptr<NMBHttpRequest> weak = weak_from_this();
  auto& net = NMBNetworkThread::shared();
  QMetaObject::invokeMethod(net.context(), [weak, &net] {
    auto self = weak.lock();
    if (!self) return;
    QNetworkRequest req(QUrl(QString::fromStdString(self->url_)));
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Qt's transfer timeout aborts when no bytes move for that long, not after a total duration.
    req.setTransferTimeout(gNmbHttpTimeoutMs);
    req.setHeader(QNetworkRequest::ContentTypeHeader,
                  QByteArrayLiteral("application/octet-stream"));
    for (const auto& [k, v] : self->headers_)
      req.setRawHeader(QByteArray::fromStdString(k), QByteArray::fromStdString(v));
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // A file that holds no certificate is logged and adds nothing, so the system roots alone
    // decide.
    const std::string extra = nmbBuildSetting("tls/extraCaFile").value_or("");
    if (!extra.empty()) {
      const auto certs = QSslCertificate::fromPath(QString::fromStdString(extra));
      if (certs.isEmpty()) nmbLogError("tls/extraCaFile holds no certificate");
      ssl.addCaCertificates(certs);
    }
    req.setSslConfiguration(ssl);
    QNetworkReply* reply = net.manager()->post(req, QByteArray::fromStdString(self->body_));
    // A declared length over 16 MiB aborts as soon as the headers arrive. readyRead covers bodies
    // without a declared length: nothing reads the reply before finished, so bytesAvailable is
    // everything received so far.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply] {
      const QVariant len = reply->header(QNetworkRequest::ContentLengthHeader);
      if (len.isValid() && len.toLongLong() > kMaxBodyBytes) reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply] {
      if (reply->bytesAvailable() > kMaxBodyBytes) reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [weak, reply] {
      // deleteLater comes first, so the reply is freed even when the request object is gone.
      reply->deleteLater();
      auto self = weak.lock();
      if (!self) return;
      NMBHttpResponse response;
      response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      for (const auto& [k, v] : reply->rawHeaderPairs())
        response.headers.emplace_back(k.toStdString(), v.toStdString());
      const QVariant len = reply->header(QNetworkRequest::ContentLengthHeader);
      if (len.isValid()) response.contentLength = len.toLongLong();
      const std::string body = reply->readAll().toStdString();
      std::optional<NMBHttpError> error;
      // An error is set only when no HTTP status arrived. A 404 or 500 ends with its status and no
      // error, and the caller judges it.
      if (reply->error() != QNetworkReply::NoError && response.status == 0)
        error = NMBHttpError{int(reply->error()), reply->errorString().toStdString()};
      Completion c;
      {
        std::lock_guard lock(self->mutex_);
        // After cancel() loading_ is false, so the completion is dropped without being called. It
        // is cleared either way, so it runs at most once.
        if (self->loading_) c = std::move(self->completion_);
        self->completion_ = nullptr;
        self->loading_ = false;
      }
      if (c) c(body, response, error);
    });
  });
}

void NMBHttpRequest::cancel() {
  nmbLogDebug("cancel request!");
  // Only the flag changes; the reply keeps running, and its finished handler discards the
  // completion.
  loading_ = false;
}

}  // namespace crashkit
