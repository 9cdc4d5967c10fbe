// Incremental HTTP/1.1 writers, chained like the readers:
//
//   request:  RequestLineWriter  -> HeaderWriter -> BodyWriter | ChunkWriter
//   response: ResponseLineWriter -> HeaderWriter -> BodyWriter | ChunkWriter
//
// The header writer fixes the length headers from the transfer kind. Every
// `write` of a chunked entity produces exactly one chunk; the last chunk
// "0\r\n\r\n" is written by the entity's close.
#pragma once

#include "http/entity.h"

namespace p2p::http::v1_1 {

class RequestLineWriter : public Writer {
 public:
  using Writer::Writer;
  long pack(p2p::Buffer& out) override;
  Writer* next() override;
};

class ResponseLineWriter : public Writer {
 public:
  using Writer::Writer;
  long pack(p2p::Buffer& out) override;
  Writer* next() override;
};

class HeaderWriter : public Writer {
 public:
  using Writer::Writer;
  long pack(p2p::Buffer& out) override;
  Writer* next() override;
  void packContentLength();
};

class BodyWriter : public Writer {
 public:
  using Writer::Writer;
  long pack(p2p::Buffer& out) override;
};

class ChunkWriter : public Writer {
 public:
  using Writer::Writer;
  long pack(p2p::Buffer& out) override;
};

// Whether a header's value is a credential that log lines must not show.
bool isSecretHeader(const std::string& name);

// A header name is a token; a value holds no control character but HTAB.
// The header writer leaves out (and logs) any header that fails either, and
// percent-encodes spaces and control characters of a request target.
bool validHeaderName(const std::string& name);
bool validHeaderValue(const std::string& value);

}  // namespace p2p::http::v1_1
