// Feeds arbitrary bytes to the Vek reader as a record of every field kind,
// as the counters file record, and to a bare field search. Decoding errors are expected; anything
// else (a crash, a sanitizer report, a runaway allocation) is a finding.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/LocalProperty.h"
#include "framework/VekInputStream.h"

namespace {

struct Node {
  int32_t id = 0;
  std::string name;
  std::vector<Node> kids;
  template <class S>
  void readFrom(kor::VekInputStream<S>& is) {
    *this = Node();
    is.read(id, 0, false);
    is.read(name, 1, false);
    is.read(kids, 2, false);
  }
};

struct Everything {
  int8_t i8 = 0;
  uint8_t u8 = 0;
  int16_t i16 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  float f = 0;
  double d = 0;
  std::string s;
  std::vector<char> bytes;
  std::vector<uint8_t> ubytes;
  std::vector<int64_t> longs;
  std::map<std::string, Node> map;
  Node tree;
  std::vector<std::vector<std::string>> lists;
  template <class S>
  void readFrom(kor::VekInputStream<S>& is) {
    is.read(i8, 0, false);
    is.read(u8, 1, false);
    is.read(i16, 2, false);
    is.read(u16, 3, false);
    is.read(i32, 4, false);
    is.read(u32, 5, false);
    is.read(i64, 6, false);
    is.read(f, 7, false);
    is.read(d, 8, false);
    is.read(s, 9, false);
    is.read(bytes, 10, false);
    is.read(ubytes, 11, false);
    is.read(longs, 12, false);
    is.read(map, 13, false);
    is.read(tree, 14, false);
    is.read(lists, 20, true);
    char fixed[16];
    uint32_t len = 0;
    is.read(fixed, sizeof fixed, len, 21, false);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    kor::VekInputStream<kor::MapBufferReader> is(data, size);
    Everything e;
    try {
      e.readFrom(is);
    } catch (const kor::VekException&) {
    }
  }
  {
    // The counters file must keep its 7 and 30 entries whatever it holds.
    kor::VekInputStream<kor::BufferReader> is(data, size);
    p2p::LocalProperty p;
    try {
      p.readFrom(is);
    } catch (const kor::VekException&) {
    }
    if (p.uploadsByDay7.size() != 7 || p.uploadsByDay30.size() != 30 ||
        p.prepushsByDay7.size() != 7 || p.prepushsByDay30.size() != 30)
      __builtin_trap();
  }
  {
    kor::VekInputStream<kor::BufferReader> is(data, size);
    try {
      Node n;
      is.read(n, 0, true);
    } catch (const kor::VekException&) {
    }
    is.skipToTag(255);
  }
  return 0;
}
