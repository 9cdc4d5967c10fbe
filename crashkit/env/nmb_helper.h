#pragma once

// NMBHelper: operations the kit's parts share. Stateless except for the
// debugger flag, computed once per process.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "records/nmb_value.h"

namespace crashkit {

class NMBHelper {
 public:
  // Now in milliseconds since 1970-01-01 UTC.
  static int64_t currentTimeStamp();
  // ms plus the stored server time delta ("com.zentra.nimbra.timedelta")
  // when a number is stored.
  static int64_t fixedTimestamp(int64_t ms);
  static int64_t fixedTimestamp(int64_t ms, const NMBValue& storedDelta);
  // A new random UUID, upper case with dashes (36 characters).
  static std::string generateUUID();
  // True for none, for a value that is no text and for the empty text.
  static bool isEmptyString(const NMBValue& v);
  // Whether a tracer (debugger) is attached: /proc/self/status TracerPid.
  static bool isDebuggerAttached();
  static bool isDebuggerAttached(const std::string& procStatus);
  // Always true here (no provisioning profile on this platform).
  static bool isTheAppStoreEnvironment() { return true; }
  // "[key,value] " per entry of the component dictionary ("NimbraSDKInfos").
  static std::string componentInfos(const NMBValue& dict);
  static pid_t getProcessId();
  static pid_t getParentProcessId();
  // The parent's short command name (/proc/<ppid>/comm, at most 16
  // characters); empty when it cannot be read.
  static std::string getParentProcessName();
  // Local time now: "%d-%02d-%02d %02d:%02d:%02d.%03d %+05d".
  static std::string getFullTimeMsStr();
  // The same text for a time and its zone offset in seconds east of UTC.
  static std::string fullTimeMsStr(int64_t epochUs, long gmtOffsetSeconds);
  // That local time as "%d-%02d-%02d %02d:%02d:%02d".
  static std::string getFullTimeStrBy(double seconds);

  // Loaded images ordered by ascending base address (a quicksort on the
  // first element of each range; stack depth bounded by recursing into the
  // smaller part only).
  template <typename Image>
  static std::vector<Image> sortBinaryImage(std::vector<Image> images) {
    if (images.size() > 1) sortBinaryImage(images, 0, int64_t(images.size()) - 1);
    return images;
  }
  template <typename Image>
  static std::vector<Image>& sortBinaryImage(std::vector<Image>& images, int64_t low,
                                             int64_t high) {
    while (low < high) {
      const auto pivot = images[size_t(low)].baseAddress;
      int64_t i = low, j = high;
      while (i <= j) {
        while (images[size_t(i)].baseAddress < pivot) ++i;
        while (pivot < images[size_t(j)].baseAddress) --j;
        if (i <= j) {
          std::swap(images[size_t(i)], images[size_t(j)]);
          ++i;
          --j;
        }
      }
      if (j - low < high - i) {
        sortBinaryImage(images, low, j);
        low = i;
      } else {
        sortBinaryImage(images, i, high);
        high = j;
      }
    }
    return images;
  }
};

}  // namespace crashkit
