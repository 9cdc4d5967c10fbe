/*
 * Gives null-tolerant free functions over Url, so callers can work with a raw pointer without the
 * class definition. A null Url reads as empty text, port 0 or no parameters. parse hands ownership
 * to the caller, who frees the result with release.
 */
#include "http/url_access.h"

#include "http/url.h"

namespace p2p::http::urlpart {

Url* parse(const std::string& text) {
  return Url::parse(text).release();
}
void release(Url* u) {
  delete u;
}
std::string text(const Url* u) {
  return u ? u->text() : std::string();
}
std::string scheme(const Url* u) {
  return u ? u->scheme() : std::string();
}
std::string host(const Url* u) {
  return u ? u->host() : std::string();
}
std::string path(const Url* u) {
  return u ? u->path() : std::string();
}
std::string query(const Url* u) {
  return u ? u->query() : std::string();
}
int port(const Url* u) {
  return u ? u->port() : 0;
}

const std::map<std::string, std::string>& params(const Url* u) {
  // A function-local static lets the null case still return a reference that outlives the call.
  static const std::map<std::string, std::string> kNone;
  return u ? u->params() : kNone;
}

bool rewritten(const Url* u) {
  return u && u->rewritten();
}
std::string origin(Url* u) {
  return u ? u->origin("") : std::string();
}
std::string reference(const Url* u, const std::string& location) {
  // A null base leaves the location exactly as given.
  return u ? u->reference(location) : location;
}
std::string decode(const std::string& text) {
  return Url::decodeUri(text);
}
void parseQuery(const std::string& text, std::map<std::string, std::string>& out) {
  Url::parseQuery(text.c_str(), out);
}

}  // namespace p2p::http::urlpart
