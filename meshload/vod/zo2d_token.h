#pragma once

// The token of the library's own task requests.
//
// A loopback request may ask the engine to write the resource to a path of
// its choosing (header "xzopath"). Any local program can reach the loopback
// port, so that header is honoured only on requests that the library's own
// download tasks make: they carry this process's random token in the header
// kTaskTokenHeader. The token is made once per process from the system's
// random source and never leaves the process except on loopback requests.

#include <string>

namespace p2p::zo2d {

inline constexpr const char kTaskTokenHeader[] = "xzotoken";

// 32 lowercase hexadecimal characters, the same for the whole process.
const std::string& ownTaskToken();

// True when value is this process's token (compared in constant time).
bool isOwnTaskToken(const std::string& value);

}  // namespace p2p::zo2d
