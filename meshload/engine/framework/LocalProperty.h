#pragma once

// p2p::LocalProperty: the stored record of the local property counters, the
// whole content of the ".localpro" file (six Vek fields at top level, every
// one written also when it is zero):
//
//   tag 1  lastUploadDayTime   int64        day number of the last upload update
//   tag 2  uploadsByDay7       list<int64>  7 entries, bytes of day d at d % 7
//   tag 3  uploadsByDay30      list<int64>  30 entries, at d % 30
//   tag 4  lastPrepushDayTime  int64
//   tag 5  prepushsByDay7      list<int64>  7 entries
//   tag 6  prepushsByDay30     list<int64>  30 entries
//
// The lists always have exactly 7 and 30 entries; a stored list of another
// length makes the record unreadable.

#include <cstdint>
#include <vector>

#include "framework/VekDisplayer.h"
#include "framework/VekInputStream.h"
#include "framework/VekOutputStream.h"

namespace p2p {

struct LocalProperty {
  static constexpr size_t kWeekDays = 7;
  static constexpr size_t kMonthDays = 30;

  int64_t lastUploadDayTime = 0;
  std::vector<int64_t> uploadsByDay7 = std::vector<int64_t>(kWeekDays);
  std::vector<int64_t> uploadsByDay30 = std::vector<int64_t>(kMonthDays);
  int64_t lastPrepushDayTime = 0;
  std::vector<int64_t> prepushsByDay7 = std::vector<int64_t>(kWeekDays);
  std::vector<int64_t> prepushsByDay30 = std::vector<int64_t>(kMonthDays);

  // Day numbers 0 and all 74 entries 0.
  void reset() { *this = LocalProperty(); }

  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    os.write(lastUploadDayTime, 1);
    os.write(uploadsByDay7, 2);
    os.write(uploadsByDay30, 3);
    os.write(lastPrepushDayTime, 4);
    os.write(prepushsByDay7, 5);
    os.write(prepushsByDay30, 6);
  }

  // Every field is required; the fields read before a failure keep their
  // read values, the others their defaults.
  template <class S>
  void readFrom(kor::VekInputStream<S>& is) {
    reset();
    is.read(lastUploadDayTime, 1, true);
    readDays(is, uploadsByDay7, 2);
    readDays(is, uploadsByDay30, 3);
    is.read(lastPrepushDayTime, 4, true);
    readDays(is, prepushsByDay7, 5);
    readDays(is, prepushsByDay30, 6);
  }

  void display(kor::VekDisplayer& d) const {
    d.display(lastUploadDayTime, "lastUploadDayTime");
    d.display(uploadsByDay7, "uploadsByDay7");
    d.display(uploadsByDay30, "uploadsByDay30");
    d.display(lastPrepushDayTime, "lastPrepushDayTime");
    d.display(prepushsByDay7, "prepushsByDay7");
    d.display(prepushsByDay30, "prepushsByDay30");
  }

  bool operator==(const LocalProperty&) const = default;

 private:
  // A list of day totals; its length must be the list's own (7 or 30).
  template <class S>
  static void readDays(kor::VekInputStream<S>& is, std::vector<int64_t>& days, uint8_t tag) {
    std::vector<int64_t> read;
    is.read(read, tag, true);
    if (read.size() != days.size())
      throw kor::VekDecodeInvalidValue(kor::vekFormat("invalid size, tag: %d, type: %d, size: %d",
                                                      tag, static_cast<int>(kor::kVekList),
                                                      static_cast<int>(read.size())));
    days = std::move(read);
  }
};

}  // namespace p2p
