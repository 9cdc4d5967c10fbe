#pragma once

// p2p::rado::delivery::Metadata: the block map of a multipart download to
// a file path, a small JSON file beside the destination (the path with
// ".meta" appended):
//
//   {"blocks":[0,3,1],"size":4194304}
//
// "blocks" lists the block ids written whole into the temporary data file,
// in completion order; "size" is the file size the list belongs to. The
// text is compact (no spaces, no final newline); members of a file that is
// read keep their order and unknown members are written back unchanged.
// A file of another size (or none, or one that does not parse) starts an
// empty list. The multipart engine owns it; the file stays on disk. It is
// never rewritten in place: each write goes to a temporary file that is
// synced and renamed over it, so a crash leaves the old list or the new one.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "framework/Object.h"

namespace p2p::rado::delivery {

class Metadata : public p2p::Object {
 public:
  static Metadata* create(const std::string& filename, int64_t filesize);

  int init() override { return 0; }
  int destroy() override { return 0; }

  // Loads the file or starts a new document, and writes it. 0.
  int prepare();
  // The recorded block ids below blockCount. Elements that are not
  // integers, or lie outside 0 to blockCount - 1, name no block written and
  // are left out.
  std::set<uint16_t> blocks(size_t blockCount) const;
  // Empties the list and writes the file (nothing when already empty).
  void clear();
  // Appends a block id and writes the file. 0, or -1 when writing failed.
  int append(uint16_t blkid);
  // Writes the document to filename: 0, or -1.
  int flush();

  std::string filename;
  int64_t filesize = 0;

 private:
  nlohmann::ordered_json root_ = nlohmann::ordered_json::object();
};

}  // namespace p2p::rado::delivery
