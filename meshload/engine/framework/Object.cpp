#include "framework/Object.h"

#include "framework/logger.h"

namespace p2p {

thread_local uint32_t Object::incNo_ = 0;

Object::~Object() {
  serialNo_ = kDeadSerial;
}

int Object::init() {
  className_ = "";
  return 0;
}

int Object::destroy() {
  serialNo_ = kDeadSerial;
  return 0;
}

void Object::stamp(const char* className) {
  serialNo_ = ++incNo_;
  className_ = className ? className : "";
}

void Object::afterCreate(Object* obj, const char* className) {
  if (obj->init() != 0) logger::error("Failed to create object %s!", className);
  obj->stamp(className);
}

}  // namespace p2p
