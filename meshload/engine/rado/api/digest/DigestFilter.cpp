/*
 * Checks one delivery block's bytes against the digest in its cache record and passes only checked
 * bytes to the filters behind it. onRecv and onEnd both go through check, which sends digest types
 * 1 to 4 to wholeBlock and every other type, including a block with no record, to pieces. Both
 * paths collect bytes in output and call write when a check succeeds. record() finds or creates
 * the record, so prepare and every check see the same one. prepare must run before data arrives,
 * because it sets needSubCheck.
 */
#include "rado/api/digest/DigestFilter.h"

#include <algorithm>

#include "Config.h"
#include "framework/utilities.h"
#include "http/buffer_ops.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Block.h"
#include "rado/params.h"
#include "rado/rado_log.h"

namespace p2p::rado::delivery {

DigestFilter::DigestFilter(Block* ownerBlock) {
  owner = ownerBlock;
  blake3_hasher_init(&hasher);
}

DigestFilter::~DigestFilter() {
  // The qualified call runs this class's destroy even while the object is being destroyed, so the
  // hash calculator is released before IFilter::destroy.
  DigestFilter::destroy();
}

int DigestFilter::destroy() {
  calculator.reset();
  return IFilter::destroy();
}

// Gives null without an owner or a resource. A missing or null map entry is replaced by a new
// record carrying the block id, so later calls find that same record.
cache::Block* DigestFilter::record() const {
  if (!owner || !owner->resource_) return nullptr;
  auto& blocks = owner->resource_->blocks;
  auto it = blocks.find(owner->blkid_);
  if (it != blocks.end() && it->second) return it->second;
  auto* blk = new cache::Block;
  blk->id = owner->blkid_;
  blocks[owner->blkid_] = blk;
  return blk;
}

int DigestFilter::prepare() {
  const cache::Block* rec = record();
  const int check = kConfig ? kConfig->as<int>("fs/check_sub_digest", 0) : 0;
  // Piece checking needs both a non-empty sub-digest list and a setting of exactly 1, so a setting
  // of 2 leaves it off.
  needSubCheck = rec && !rec->subDigests.empty() && check == 1 ? 1 : 0;
  return 0;
}

void DigestFilter::countPass() {
  if (owner && owner->resource_ && owner->resource_->stat)
    ++owner->resource_->stat->delivery.digestPasses;
}

void DigestFilter::countFailure() {
  failed = 1;
  if (owner && owner->resource_ && owner->resource_->stat)
    ++owner->resource_->stat->delivery.digestFailures;
}

int32_t DigestFilter::onRecv(p2p::Buffer* buf) {
  return check(buf, false);
}

int32_t DigestFilter::onEnd() {
  if (check(nullptr, true) == 1) return 1;
  // The loop runs over a copy, so a filter whose onEnd changes downstream cannot break it.
  std::map<IFilter*, Predicate> down = downstream;
  for (auto& [f, pred] : down)
    if (f->onEnd() == 1) return 1;
  return 0;
}

int32_t DigestFilter::check(p2p::Buffer* buf, bool atEnd) {
  const cache::Block* rec = record();
  const int t = rec ? rec->digestType : 0;
  if (t >= 1 && t <= 4) return wholeBlock(buf, atEnd);
  return pieces(buf, atEnd);
}

int32_t DigestFilter::write() {
  if (downstream.empty()) {
    // With nothing behind this filter, the checked bytes are dropped and the call counts as a
    // success.
    http::buf::clear(*output);
    return 0;
  }
  // The player's side first, the disk writer last: a refusing writer must
  // not keep the bytes from the player.
  std::vector<IFilter*> order;
  for (auto& [f, pred] : downstream)
    if (!dynamic_cast<DiskWriter*>(f)) order.push_back(f);
  for (auto& [f, pred] : downstream)
    if (dynamic_cast<DiskWriter*>(f)) order.push_back(f);
  for (IFilter* f : order) {
    // Each filter gets its own copy of output, so a filter that consumes its buffer does not take
    // the bytes from the next filter.
    p2p::Buffer ref;
    http::buf::appendCopy(ref, *output);
    if (f->onRecv(&ref) == 1) {
      if (dynamic_cast<DiskWriter*>(f)) {
        RADO_ERROR("[RADO]digest filter: the disk writer refused blkid:%u, bytes go on",
                   owner ? owner->blkid_ : 0);
        continue;
      }
      return 1;
    }
  }
  http::buf::clear(*output);
  return 0;
}

int32_t DigestFilter::wholeBlock(p2p::Buffer* buf, bool atEnd) {
  cache::Block* rec = record();
  // The calculator is made on first use for the record's type; if Create gives null, nothing is
  // hashed and the computed digest is empty.
  if (!calculator) calculator.reset(HashCalculator::Create(rec ? rec->digestType : 0));
  if (buf && buf->length() > 0) {
    if (calculator) {
      if (const unsigned char* p = buf->pullup(-1)) calculator->update(p, buf->length());
    }
    // Whole-block bytes are held in output until onEnd and are written only after the digest
    // matches.
    http::buf::moveAll(*output, *buf);
  }
  if (!atEnd) return 0;
  const std::string now = calculator ? calculator->finish() : std::string();
  // With store set, the computed digest is written into the record first, so the comparison below
  // always passes.
  if (store && rec) rec->digest = now;
  const std::string need = rec ? rec->digest : std::string();
  RADO_DEBUG("[RADO]digest finish, blkid:%u, need:%s, now:%s", owner ? owner->blkid_ : 0,
             need.c_str(), now.c_str());
  if (need.empty() || need == now) {
    // A refused hand-on returns 1 without counting a pass.
    if (write() == 1) return 1;
    countPass();
    return 0;
  }
  RADO_WARN("[RADO]digest error, blkid:%u, need:%s, now:%s", owner ? owner->blkid_ : 0,
            need.c_str(), now.c_str());
  countFailure();
  return 1;
}

int32_t DigestFilter::pieces(p2p::Buffer* buf, bool atEnd) {
  cache::Block* rec = record();
  const uint16_t id = owner ? owner->blkid_ : 0;
  while ((buf && buf->length() > 0) || (atEnd && staging.length() > 0)) {
    // An empty staging buffer means a new piece starts, so the hasher is reset. Bytes are hashed
    // as they are taken, before they move into staging.
    if (staging.length() == 0) blake3_hasher_init(&hasher);
    const size_t room = kPieceSize - staging.length();
    const size_t have = buf ? buf->length() : 0;
    const size_t take = std::min(have, room);
    if (take > 0) blake3_hasher_update(&hasher, buf->pullup(static_cast<ssize_t>(take)), take);
    // With 100000 bytes staged and 50000 arriving, room is 31072, take is 31072 and the piece is
    // full. A shorter final piece is finished only at the end, when buf is null and take equals
    // have (both 0).
    const bool full = take == room;
    if (!full && !(atEnd && take == have)) {
      if (take > 0) buf->removeBuffer(staging, take);
      continue;
    }
    if (!full && !atEnd) {
      buf->removeBuffer(staging, take);
      continue;
    }
    uint8_t out[32];
    blake3_hasher_finalize(&hasher, out, sizeof out);
    const std::string sub = base64::encode(std::string(reinterpret_cast<char*>(out), sizeof out));
    // The number of finished pieces so far is the index of this piece in the record's sub-digest
    // list.
    const size_t index = subDigests.size();
    if (needSubCheck) {
      bool match = false;
      if (!rec || index >= rec->subDigests.size()) {
        RADO_WARN("error index, size:%zu, index:%zu", rec ? rec->subDigests.size() : 0, index);
      } else {
        match = rec->subDigests[index] == sub;
      }
      if (!match) {
        RADO_WARN("[RADO]sub digest error, blkid:%u, index:%zu, %s/%s", id, index,
                  rec && index < rec->subDigests.size() ? rec->subDigests[index].c_str() : "",
                  sub.c_str());
        countFailure();
        http::buf::clear(staging);
        return 1;
      }
      verified += staging.length() + take;
    }
    // Staged bytes go first, then the taken part of buf, so the bytes keep their order in output.
    http::buf::moveAll(*output, staging);
    if (take > 0) buf->removeBuffer(*output, take);
    subDigests.push_back(sub);
    // With piece checking on, each matched piece is handed on at once. Without it, output keeps
    // growing until the block-level check at the end.
    if (needSubCheck && write() == 1) return 1;
  }
  if (!atEnd) return 0;
  const std::string now = digest(subDigests);
  const std::string need = rec ? rec->digest : std::string();
  RADO_DEBUG("[RADO]digest finish, blkid:%u, need:%s, now:%s, needSubCheck:%d", id, need.c_str(),
             now.c_str(), needSubCheck);
  if (!needSubCheck) {
    if (need != now) {
      RADO_WARN("[RADO]digest error, blkid:%u, need:%s, now:%s", id, need.c_str(), now.c_str());
      countFailure();
      return 1;
    }
    if (write() == 1) return 1;
  } else if (need != now) {
    countFailure();
    RADO_WARN("digest error, %s, %s", need.c_str(), now.c_str());
    return 1;
  }
  countPass();
  // Storing the computed list lets a later prepare on this record turn piece checking on.
  if (rec && rec->subDigests.empty()) rec->subDigests = subDigests;
  return 0;
}

}  // namespace p2p::rado::delivery
