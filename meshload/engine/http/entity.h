// The common half of an HTTP message: header table, body, transfer kind, the
// binding to one stream, and the reader and writer chains that parse and
// produce the HTTP/1.1 bytes (v1_1/reader.h, v1_1/writer.h).
//
// One entity is either incoming (its bytes are parsed from the stream) or
// outgoing (its bytes are produced for the stream). A client request is
// outgoing and its response incoming; on the server side the accepted request
// is incoming and its response outgoing.
//
// Lifetime: an entity lives on the engine thread that created it. Its stream
// is not owned; `stream` is dropped once the entity completed or was closed.
// The stream keeps its own links to the entities and clears them when it
// goes; an entity that goes first clears the stream's link to it (`unlink`).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "framework/Buffer.h"
#include "framework/Observable.h"
#include "framework/function.h"
#include "framework/utilities.h"
#include "http/http_types.h"

namespace p2p::http {

class IStream;
class IEntity;

// How a body is delimited.
enum Transfer_e {
  kContentLength = 0,  // `length` bytes ("Content-Length", or none)
  kChunked = 1,        // "Transfer-Encoding: chunked"
  kUntilClose = 2,     // "Connection: close" and no length
};

using Headers = std::map<std::string, std::string, p2p::NoCaseCompare>;

// Whether a comma-separated header list ("Connection", "Transfer-Encoding")
// holds token, compared case-insensitively, blanks around elements ignored.
bool hasToken(const std::string& list, const char* token);

// What a Transfer-Encoding value says (RFC 9112 6.1): a list of
// case-insensitive codings; only "chunked", and only as the last coding,
// frames a body. `other` marks codings besides chunked ("gzip, chunked"),
// `chunkedEarlier` a chunked that is not last, `empty` a list of no coding.
struct TransferCodings {
  bool chunkedLast = false;
  bool chunkedEarlier = false;
  bool other = false;
  bool empty = true;
};
TransferCodings transferCodingsOf(const std::string& value);

// Largest body length; marks chunked and until-close bodies.
constexpr int64_t kUnboundedLength = INT64_MAX;

// What a peer can make us hold. Past these a message fails with error 3
// (header) or 6 (body) instead of growing without bound.
constexpr size_t kMaxHeaderLine = 8 * 1024;
constexpr size_t kMaxHeaderBlock = 64 * 1024;
// Undrained body bytes an incoming request may buffer (peers, loopback).
constexpr int64_t kMaxRequestBody = 8 * 1024 * 1024;
// Undrained body bytes an incoming response may buffer; callers that need
// more drain `body` in their "chunk" handler.
constexpr int64_t kMaxResponseBody = 512ll * 1024 * 1024;

// One step of the incoming chain. parse: 1 needs more input, 0 message
// finished, -1 failed (the error is recorded and the entity completed).
class Reader {
 public:
  explicit Reader(IEntity* e) : entity(e) {}
  virtual ~Reader() = default;
  virtual long parse(p2p::Buffer& in) = 0;
  virtual Reader* next() { return nullptr; }

 protected:
  IEntity* entity;
};

// One step of the outgoing chain. pack: 0 part done, 1 waiting.
class Writer {
 public:
  explicit Writer(IEntity* e) : entity(e) {}
  virtual ~Writer() = default;
  virtual long pack(p2p::Buffer& out) = 0;
  virtual Writer* next() { return nullptr; }

 protected:
  IEntity* entity;
};

class IEntity : public p2p::Observable {
 public:
  IEntity();
  ~IEntity() override;

  int init() override { return 0; }
  int destroy() override;
  // Records the first error and triggers "error"; later errors only log.
  void error(int code, const std::string& text) override;

  virtual IEntity* setHeader(const std::string& name, const std::string& value);
  virtual IEntity* setHeaders(const Headers& map);
  virtual IEntity* setBody(p2p::Buffer& b);
  virtual IEntity* setBody(const std::string& s);
  virtual IEntity* setBody(const void* data, size_t len);
  virtual long write(p2p::Buffer& b);
  virtual long write(const std::string& s);
  virtual long write(const void* data, size_t len);
  virtual int make();
  virtual IEntity* serveContent(Transfer_e kind);
  virtual int close();
  virtual void listen();
  virtual void offListen();
  virtual void setWatermark(size_t low, size_t high);
  virtual void parsedHeader(const std::string& name, const std::string& value);
  virtual int parseContentLength();
  virtual void parsed();
  virtual int complete();
  virtual int cancel();

  // Header lookup with case ignored; null when absent.
  const std::string* header(const std::string& name) const;
  bool hasHeader(const std::string& name) const { return header(name) != nullptr; }

  // Code and text of the first recorded error (0 = none).
  int errorCode() const;
  const std::string& errorText() const;

  // Binding used by the stream factory, listeners and tests.
  void bind(IStream* s, int dir);
  // Called by a stream that goes away while it still names this entity.
  void streamGone(IStream* s);

  // Replaces the current step of a chain (the chain rule: a step that is done
  // installs its successor and deletes itself).
  void setReader(Reader* r);
  void setWriter(Writer* w);
  Reader* currentReader() const { return reader; }
  Writer* currentWriter() const { return writer; }

  // Bytes of body that may wait undrained in `body` while reading.
  int64_t maxBufferedBody = kMaxResponseBody;

  int32_t type = 0;       // 0 request, 1 response
  int32_t direction = 0;  // 0 incoming, 1 outgoing
  const char* kind = "";
  int64_t parsedThreshold = 0;
  bool isParsed = false;
  bool finished = false;
  Version version{1, 1};
  Headers headers;
  p2p::Buffer body;
  std::string chunkExt;
  Transfer_e transfer = kContentLength;
  int64_t length = 0;
  int64_t remaining = 0;
  bool headSent = false;
  IStream* stream = nullptr;
  std::string address = "localhost";
  int64_t nwrote = 0;

 protected:
  // Records the first error with its text; later errors are not recorded.
  // Subclasses decide which codes trigger "error".
  bool recordError(int code, const std::string& text);
  // Hands produced bytes to the stream when its write side is open.
  void send(p2p::Buffer& out);
  // Clears the stream's link to this entity when it still has one.
  void unlink();

  Reader* reader = nullptr;
  Writer* writer = nullptr;
  // The stream that names this entity; outlives `stream`, which is dropped at
  // completion, so that a late destroy can clear the stream's pointer.
  IStream* link_ = nullptr;
  int errCode_ = 0;
  std::string errText_;

 private:
  long onData(p2p::Buffer& in);
};

}  // namespace p2p::http
