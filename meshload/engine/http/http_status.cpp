/*
 * Maps status codes to reason phrases by scanning a fixed table of 26 codes from the 2xx, 3xx, 4xx
 * and 5xx classes. A code not in the table yields null.
 */
#include <iterator>

#include "framework/logger.h"
#include "http/http_types.h"

namespace p2p::http {

namespace {

struct Phrase {
  int code;
  const char* text;
};

constexpr Phrase kPhrases[] = {
    {200, "OK"},
    {201, "Created"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {409, "Conflict"},
    {410, "Gone"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

}  // namespace

// The table is searched in order, and the first entry with an equal code gives the phrase.
const char* strHttpStatus(int code) {
  for (const Phrase& p : kPhrases)
    if (p.code == code) return p.text;
  // This warning is gated on the "http" module's debug level, unlike HTTP_WARN, so an unknown code
  // goes unlogged unless debug lines are enabled.
  if (p2p::logger::canLog("http", 0)) p2p::logger::warn("unknow http status:%d", code);
  return nullptr;
}

}  // namespace p2p::http
