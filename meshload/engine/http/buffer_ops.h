// Small operations on p2p::Buffer that the HTTP codec needs, in one place.
#pragma once

#include <cstddef>
#include <string>

#include "framework/Buffer.h"

namespace p2p::http::buf {

size_t length(const p2p::Buffer& b);
// Moves all of src to the end of dst.
void moveAll(p2p::Buffer& dst, p2p::Buffer& src);
// Moves up to n bytes from the front of src to the end of dst; the count moved.
size_t moveN(p2p::Buffer& dst, p2p::Buffer& src, size_t n);
void drain(p2p::Buffer& b, size_t n);
void append(p2p::Buffer& b, const void* data, size_t n);
void append(p2p::Buffer& b, const std::string& s);
// Appends a copy of src without consuming it.
void appendCopy(p2p::Buffer& dst, const p2p::Buffer& src);
// Takes one line ("\r\n" or "\n" ending, removed) from the front. False when
// no complete line is buffered; the bytes stay.
bool readLine(p2p::Buffer& b, std::string& line);
// A copy of the whole content as text (tests, hex dumps).
std::string toString(const p2p::Buffer& b);
void clear(p2p::Buffer& b);

}  // namespace p2p::http::buf
