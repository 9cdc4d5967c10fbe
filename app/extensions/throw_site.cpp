#include "extensions/throw_site.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <cstdlib>
#include <mutex>

#include <QStringList>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LIRRA_THROW_SITE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define LIRRA_THROW_SITE_ASAN 1
#endif
#ifdef LIRRA_THROW_SITE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr int kFrames = 48;
constexpr unsigned kSites = 16;

struct Site {
  void* object = nullptr;
  int count = 0;
  void* frames[kFrames];
};

// One ring for all threads: an error thrown on a worker thread is often
// rethrown on the App thread.
std::mutex g_lock;
Site g_sites[kSites];
unsigned g_next = 0;

// The type argument is a std::type_info*; the compiler's own declaration
// of the function names it void*.
using Throw = void (*)(void*, void*, void (*)(void*));

Throw runtimeThrow() {
  static const Throw real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return real;
}

// The thrown object of an exception_ptr: the C++ runtimes of Linux (libstdc++
// and libc++) keep exactly that pointer in it.
void* objectOf(const std::exception_ptr& error) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  void* object = nullptr;
  __builtin_memcpy(&object, &error, sizeof object);
  return object;
}

}  // namespace

extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  void* frames[kFrames];
  const int count = backtrace(frames, kFrames);
  {
    std::lock_guard<std::mutex> hold(g_lock);
    Site& site = g_sites[g_next++ % kSites];
    site.object = object;
    site.count = count;
    __builtin_memcpy(site.frames, frames, sizeof frames);
  }
#ifdef LIRRA_THROW_SITE_ASAN
  // What AddressSanitizer's own stand-in for the throw does (this one is
  // found before it): the frames the unwinding skips lose their marks.
  __asan_handle_no_return();
#endif
  const Throw real = runtimeThrow();
  if (!real) std::abort();  // no C++ runtime behind this one: cannot throw at all
  real(object, type, destroy);
  __builtin_unreachable();
}

namespace throw_site {

QString stackOf(const std::exception_ptr& error) {
  void* object = objectOf(error);
  if (!object) return {};
  Site site;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // Newest first: a freed exception's memory is soon the next one's, so
    // an older entry may name the same object.
    for (unsigned back = 1; back <= kSites && !site.object; ++back) {
      const Site& s = g_sites[(g_next - back) % kSites];
      if (s.object == object && s.count > 1) site = s;
    }
  }
  if (site.object) {
    char** symbols = backtrace_symbols(site.frames, site.count);
    QStringList lines;
    // Frame 0 is __cxa_throw here.
    for (int i = 1; i < site.count && symbols; ++i) lines << QString::fromLocal8Bit(symbols[i]);
    std::free(symbols);
    return lines.join(QLatin1Char('\n'));
  }
  return {};
}

}  // namespace throw_site
