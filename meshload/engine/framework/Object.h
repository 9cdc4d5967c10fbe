#pragma once

// p2p::Object: the base of every long-lived engine object.
//
// Life cycle: construct, init (0 = success), stamp the serial number and the
// class name; use; destroy; delete. An object lives on the engine thread that
// created it. Serial numbers come from that thread's own counter, so they are
// unique only among the objects of one engine; the first object made on a
// fresh engine thread gets 1. A destroyed object carries kDeadSerial.

#include <cstdint>
#include <utility>

namespace p2p {

class Object {
 public:
  static constexpr uint32_t kDeadSerial = 0xFFFFFFFFu;

  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object();

  // The base init clears the class name and succeeds.
  virtual int init();
  // The base destroy marks the object unusable and succeeds.
  virtual int destroy();

  uint32_t serialNo() const { return serialNo_; }
  const char* className() const { return className_; }

  // Takes the next serial number of the calling thread and sets the class
  // name (a static text).
  void stamp(const char* className);

  // Construction, init and stamping as one step. A failing init is logged
  // ("Failed to create object %s!") and the object is kept all the same.
  template <class T, class... A>
  static T* create(const char* className, A&&... args) {
    T* obj = new T(std::forward<A>(args)...);
    afterCreate(obj, className);
    return obj;
  }

  // The per-thread serial counter; engines start at 0.
  static thread_local uint32_t incNo_;

 protected:
  static void afterCreate(Object* obj, const char* className);

  uint32_t serialNo_ = 0;
  const char* className_ = "";
};

}  // namespace p2p
