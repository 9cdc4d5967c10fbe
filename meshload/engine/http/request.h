// The request half of an exchange.
//
// Client: `with` (kind) makes a request and its response bound to a new
// stream; the caller sets the URL, headers, range and body, registers its
// callbacks ("timeout" on the request; "parsed", "chunk", "success",
// "failure", "error", "complete" on the response) and calls `execute`.
// Redirects and resumed transfers are carried by follow-up requests linked
// through `next`/`pre`, which take the callbacks over. The caller owns the
// request and destroys it (any member of the chain) after "complete".
//
// Server: a listener makes the request for an accepted stream; the readers
// parse it, "parsed" hands it to the hub. A server request belongs to its
// stream and goes with it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "http/entity.h"
#include "http/http_types.h"

struct event_base;

namespace p2p::http {

class Response;
class Url;

enum Method_e : int32_t {
  kGet = 1,
  kPost = 2,
  kHead = 4,
  kPut = 8,
  kDelete = 16,
  kOptions = 32,
  kTrace = 64,
  kConnect = 128,
  kPatch = 256,
  kMSearch = 512,
  kNotify = 1024,
};

enum Option_e : uint8_t {
  kResumeContinue = 2,
  kFollowRedirect = 4,
  // A request to an origin that a caller, a playlist or a redirect named:
  // its connection goes to public addresses only (net::classifyIP), unless
  // "fs/allow_private_xhost" is 1. Redirects keep the option.
  kPublicOrigin = 8,
};

// The method's name on the request line; "" for 0 or an unknown value.
const char* methodName(int32_t method);

// Redirects followed in a row before an exchange gives up with error 4.
constexpr int kMaxRedirects = 10;

class Request : public IEntity {
 public:
  Request();
  ~Request() override;

  static Request* with(const char* kind);
  // Binds a new request and its response to a client stream made elsewhere
  // (what `with` does after the factory); null when `s` is null.
  static Request* withStream(IStream* s);

  Request* on(const char* name, p2p::function<void(Request*)> fn);

  int init() override;
  int destroy() override;
  Observable* off(const char* name) override;
  Observable* offAll() override;
  void error(int code, const std::string& text) override;
  IEntity* setHeader(const std::string& name, const std::string& value) override;
  IEntity* setHeaders(const Headers& map) override;
  IEntity* setBody(p2p::Buffer& b) override;
  IEntity* setBody(const std::string& s) override;
  IEntity* setBody(const void* data, size_t len) override;
  IEntity* serveContent(Transfer_e kind) override;
  void listen() override;
  void parsedHeader(const std::string& name, const std::string& value) override;
  int parseContentLength() override;
  void parsed() override;
  int cancel() override;

  Request* setUrl(const std::string& text);
  Request* range(const Range& r, bool headerOnly = false);
  int execute();

  // The URL's text, or "" without one (log lines).
  const char* urlText() const;

  event_base* base = nullptr;
  uint8_t options = kFollowRedirect;
  int32_t method = kGet;
  Url* url = nullptr;
  std::map<std::string, std::string> query;
  std::string target;
  Range rangeValue{0, 0};
  std::vector<Range> ranges;
  Response* response = nullptr;
  uint8_t resumeTimes = 1;
  uint8_t maxResumeTime = 1;
  int64_t startTime = 0;
  int64_t cost = 0;
  p2p::function<void(Request*)> signer;
  Request* pre = nullptr;
  Request* next = nullptr;
  // Set on client requests: the caller owns them, so their stream does not
  // delete them when it goes.
  bool outlivesStream = false;
  // Redirects followed so far on the way to this request.
  int redirects = 0;

  // Registers every callback given to `on` on `other` under the same names
  // (follow-ups of redirects and resumes take the callbacks over).
  void copyCallbacksTo(Request* other) const;

 private:
  void onResponseTimeout(Response* r);

  std::map<const char*, p2p::function<void(Request*)>, p2p::Observable::Comparer> callbacks_;
  mutable std::string urlTextCache_;
};

}  // namespace p2p::http
