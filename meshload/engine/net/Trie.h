// p2p::net::Trie: one node of a compressed prefix tree over byte strings,
// the demultiplexer of one source address on a socket. A node holds the
// packet path registered for the prefix ending at it and its children in a
// small hash table keyed by the first byte of each child's label; bucket
// counts are primes from `p2p::primer` (2..251), grown above a load of 0.75
// and shrunk below 0.5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/Object.h"

namespace p2p {

// The 54 primes from 2 to 251.
extern const uint8_t primer[54];

template <class T>
class HashTable : public Object {
 public:
  struct Entry {
    uint8_t key;
    T* value;
    Entry* next;
  };

  HashTable() { buckets_ = new Entry*[bucketCount_](); }
  ~HashTable() override {
    clear();
    delete[] buckets_;
  }

  T* find(uint8_t key) const {
    for (Entry* e = buckets_[key % bucketCount_]; e; e = e->next) {
      if (e->key == key) return e->value;
    }
    return nullptr;
  }
  // Adds or replaces the entry of `key`.
  void put(uint8_t key, T* value) {
    for (Entry* e = buckets_[key % bucketCount_]; e; e = e->next) {
      if (e->key == key) {
        e->value = value;
        return;
      }
    }
    Entry*& head = buckets_[key % bucketCount_];
    head = new Entry{key, value, head};
    ++count_;
    rehash();
  }
  // Removes the entry (not its value).
  void remove(uint8_t key) {
    for (Entry** p = &buckets_[key % bucketCount_]; *p; p = &(*p)->next) {
      if ((*p)->key == key) {
        Entry* dead = *p;
        *p = dead->next;
        delete dead;
        --count_;
        rehash();
        return;
      }
    }
  }
  template <class F>
  void forEach(F&& f) const {
    for (unsigned i = 0; i < bucketCount_; ++i) {
      for (Entry* e = buckets_[i]; e; e = e->next) f(e->key, e->value);
    }
  }
  unsigned size() const { return count_; }
  unsigned bucketCount() const { return bucketCount_; }
  void clear() {
    for (unsigned i = 0; i < bucketCount_; ++i) {
      for (Entry* e = buckets_[i]; e;) {
        Entry* n = e->next;
        delete e;
        e = n;
      }
      buckets_[i] = nullptr;
    }
    count_ = 0;
  }

  void rehash() {
    const double load = static_cast<double>(count_) / bucketCount_;
    if (load >= 0.5 && load <= 0.75) return;
    const int next = load > 0.75 ? primeIndex_ + 1 : primeIndex_ - 1;
    if (next < 0 || next > 53) return;
    const unsigned n = primer[next];
    auto** fresh = new Entry*[n]();
    for (unsigned i = 0; i < bucketCount_; ++i) {
      for (Entry* e = buckets_[i]; e;) {
        Entry* following = e->next;
        e->next = fresh[e->key % n];
        fresh[e->key % n] = e;
        e = following;
      }
    }
    delete[] buckets_;
    buckets_ = fresh;
    bucketCount_ = n;
    primeIndex_ = static_cast<uint8_t>(next);
  }

 private:
  uint8_t primeIndex_ = 0;
  unsigned bucketCount_ = 2;
  unsigned count_ = 0;
  Entry** buckets_;
};

namespace net {

class Bus;

class Trie : public Object {
 public:
  Trie() = default;
  ~Trie() override;

  static Trie* create();
  // Registers `bus` for the feature; an earlier path is replaced, and an
  // earlier waiting path (one of the thread's waiting paths) is deleted.
  void insert(const unsigned char* bytes, size_t length, Bus* bus);
  // The path of the longest registered feature the bytes begin with.
  Bus* search(const unsigned char* bytes, size_t length) const;
  // Clears the feature's path; true when this node may go (no path and
  // fewer than two children).
  bool erase(const unsigned char* bytes, size_t length);
  unsigned childCount() const { return children.size(); }

  Bus* bus = nullptr;
  std::string label;
  HashTable<Trie> children;
};

}  // namespace net
}  // namespace p2p
