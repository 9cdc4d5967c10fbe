#include "net/Trie.h"

#include "framework/logger.h"
#include "net/Bus.h"
#include "net/net.h"

namespace p2p {

const uint8_t primer[54] = {2,   3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,
                            47,  53,  59,  61,  67,  71,  73,  79,  83,  89,  97,  101, 103, 107,
                            109, 113, 127, 131, 137, 139, 149, 151, 157, 163, 167, 173, 179, 181,
                            191, 193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251};

namespace net {

Trie::~Trie() {
  children.forEach([](uint8_t, Trie* child) { delete child; });
  children.clear();
}

Trie* Trie::create() {
  return Object::create<Trie>("Trie");
}

namespace {

size_t trieCommonPrefix(const std::string& label, const unsigned char* bytes, size_t length) {
  size_t c = 0;
  while (c < label.size() && c < length && static_cast<unsigned char>(label[c]) == bytes[c]) ++c;
  return c;
}

}  // namespace

void Trie::insert(const unsigned char* bytes, size_t length, Bus* newBus) {
  Trie* node = this;
  while (length > 0) {
    Trie* child = node->children.find(bytes[0]);
    const size_t c = child ? trieCommonPrefix(child->label, bytes, length) : 0;
    if (c == 0) {
      Trie* leaf = create();
      leaf->label.assign(reinterpret_cast<const char*>(bytes), length);
      node->children.put(bytes[0], leaf);
      node = leaf;
      bytes += length;
      length = 0;
      break;
    }
    if (c < child->label.size()) {
      Trie* middle = create();
      middle->label = child->label.substr(0, c);
      child->label.erase(0, c);
      middle->children.put(static_cast<uint8_t>(child->label[0]), child);
      node->children.put(bytes[0], middle);
      node = middle;
    } else {
      node = child;
    }
    bytes += c;
    length -= c;
  }
  if (node->bus && node->bus != newBus && kWaitBuses && kWaitBuses->count(node->bus)) {
    Bus* old = node->bus;
    logger::warn("replace bus, old:%p, new:%p", static_cast<void*>(old),
                 static_cast<void*>(newBus));
    kWaitBuses->erase(old);
    node->bus = nullptr;
    delete old;
  }
  node->bus = newBus;
}

Bus* Trie::search(const unsigned char* bytes, size_t length) const {
  if (length > 0) {
    const Trie* child = children.find(bytes[0]);
    if (child && child->label.size() <= length &&
        trieCommonPrefix(child->label, bytes, length) == child->label.size()) {
      Bus* below = child->search(bytes + child->label.size(), length - child->label.size());
      if (below) return below;
    }
  }
  return bus;
}

bool Trie::erase(const unsigned char* bytes, size_t length) {
  if (length == 0) {
    bus = nullptr;
    return !bus && children.size() < 2;
  }
  Trie* child = children.find(bytes[0]);
  if (!child || child->label.size() > length ||
      trieCommonPrefix(child->label, bytes, length) != child->label.size()) {
    return !bus && children.size() < 2;
  }
  if (child->erase(bytes + child->label.size(), length - child->label.size())) {
    children.remove(bytes[0]);
    Trie* grand = nullptr;
    child->children.forEach([&](uint8_t, Trie* g) { grand = g; });
    if (grand) {
      grand->label = child->label + grand->label;
      child->children.clear();
      children.put(static_cast<uint8_t>(grand->label[0]), grand);
    }
    delete child;
  }
  return !bus && children.size() < 2;
}

}  // namespace net
}  // namespace p2p
