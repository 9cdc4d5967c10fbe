#include "crash/nmb_throw_hook.h"

#define UNW_LOCAL_ONLY
#include <dlfcn.h>
#include <libunwind.h>

#include <atomic>
#include <cstdlib>

namespace std {
class type_info;
}

namespace crashkit {

namespace {

std::atomic<bool> gRecording{false};
thread_local NMBThrowRecord tRecord;

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow runtimeThrow() {
  static const CxaThrow next = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return next;
}

}  // namespace

void nmbSetThrowRecording(bool on) {
  runtimeThrow();  // looked up now, not at the first throw
  gRecording.store(on);
}

const NMBThrowRecord* nmbThrowRecordFor(const void* exception) {
  return exception && tRecord.exception == exception && tRecord.count > 0 ? &tRecord : nullptr;
}

}  // namespace crashkit

// The call to the runtime's throw goes through the address the dynamic
// linker gave: clang's function-type check cannot know that function's
// type (the C++ runtime carries no type mark) and reports a mismatch at every
// throw, so the check is off here; the type is the one the C++ ABI gives.
#if defined(__clang__)
#define NMB_NO_FUNCTION_TYPE_CHECK __attribute__((no_sanitize("function")))
#else
#define NMB_NO_FUNCTION_TYPE_CHECK
#endif

extern "C" [[noreturn]] NMB_NO_FUNCTION_TYPE_CHECK void __cxa_throw(void* object,
                                                                    std::type_info* type,
                                                                    void (*destructor)(void*)) {
  using namespace crashkit;
  if (gRecording.load(std::memory_order_relaxed)) {
    tRecord.exception = object;
    tRecord.count =
        unw_backtrace(reinterpret_cast<void**>(tRecord.frames), NMBThrowRecord::kMaxFrames);
  }
  const CxaThrow next = runtimeThrow();
  if (!next) std::abort();  // no runtime to throw with
  next(object, type, destructor);
  std::abort();  // the runtime's throw does not return
}
