// Incremental HTTP/1.1 readers: one step per part of a message, chained
// through the entity (the step that is done installs its successor and hands
// it the rest of the same buffer).
//
//   request:  RequestLineReader  -> HeaderReader -> BodyReader | ChunkReader
//   response: ResponseLineReader -> HeaderReader -> BodyReader | ChunkReader
//
// Lines end with "\r\n" or a lone "\n". A step reads only whole lines and
// leaves a partial line in the input until the rest arrives, so any split of
// the input gives the same result. Every failure records error 3 (6 for a
// body above the buffered limit), completes the entity and returns -1.
#pragma once

#include <cstdint>
#include <string>

#include "http/entity.h"

namespace p2p::http::v1_1 {

class RequestLineReader : public Reader {
 public:
  using Reader::Reader;
  long parse(p2p::Buffer& in) override;
  Reader* next() override;
};

class ResponseLineReader : public Reader {
 public:
  using Reader::Reader;
  long parse(p2p::Buffer& in) override;
  Reader* next() override;
};

class HeaderReader : public Reader {
 public:
  using Reader::Reader;
  long parse(p2p::Buffer& in) override;
  Reader* next() override;

 private:
  // False when the held line failed the message.
  bool flushPending();

  std::string pending;
  bool hasPending = false;
  size_t blockSize = 0;
};

class BodyReader : public Reader {
 public:
  using Reader::Reader;
  long parse(p2p::Buffer& in) override;

 private:
  int64_t consumed = 0;
};

class ChunkReader : public Reader {
 public:
  using Reader::Reader;
  long parse(p2p::Buffer& in) override;

 private:
  int32_t state = 0;  // 0 size line, 1 data, 2 end of data, 3 trailer section
  int64_t left = 0;
  int64_t consumed = 0;
  size_t trailerSize = 0;
};

// Shared by the readers: records error `code` with `text` and completes.
long fail(IEntity* e, int code, const char* text);

// "HTTP/<major>.<minor>" with both numbers; false otherwise.
bool parseVersion(const std::string& token, Version& v);

}  // namespace p2p::http::v1_1
