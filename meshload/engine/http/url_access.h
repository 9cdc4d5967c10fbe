// The parts of a Url that the message model reads, in one place.
#pragma once

#include <map>
#include <string>

namespace p2p::http {

class Url;

namespace urlpart {

// Parses a URL; null when it does not parse (the caller owns the result).
Url* parse(const std::string& text);
void release(Url* u);
std::string text(const Url* u);
std::string scheme(const Url* u);
// Host as the URI holds it ("" when none).
std::string host(const Url* u);
std::string path(const Url* u);
// Query string without "?" ("" when none).
std::string query(const Url* u);
int port(const Url* u);
const std::map<std::string, std::string>& params(const Url* u);
bool rewritten(const Url* u);
// The virtual-host rewrite with an empty name; answers the new text.
std::string origin(Url* u);
// A redirect target resolved against `u`.
std::string reference(const Url* u, const std::string& location);
std::string decode(const std::string& text);
// Parses a form body or query string into `out`.
void parseQuery(const std::string& text, std::map<std::string, std::string>& out);

}  // namespace urlpart
}  // namespace p2p::http
