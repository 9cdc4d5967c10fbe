#pragma once

// The kit's crash handlers: SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL and
// SIGTRAP on an alternate stack, and a terminate handler for uncaught C++
// exceptions. On a crash the handler writes a crash record file into the
// crash folder and lets the process die as it would have: the previous
// handler (sanitizers, Qt, ...) is called, then the signal's default action
// is restored and the signal raised again.
//
// Everything the signal path does is async-signal-safe: no locks the
// crashed thread might hold, no allocation. The folder path, the alternate
// stack and the capture slot are prepared at installation. The stack of the
// crashed thread is unwound with libunwind (symbols from the ELF symbol
// tables, mangled); every other thread of the process is asked for its own
// stack through a per-thread signal (tgkill) and writes it into the same
// record. A watchdog thread, woken by the handler, bounds the capture: when
// the handler has not finished after the timeout, the watchdog closes the
// record and ends the process with the crash's signal.
//
// Record file ("<folder>/<ms>-<pid>.crash", mode 0600, folder 0700): lines
// "key: value" (kind, id, time, pid, signal, code, address, exception, reason,
// thread, ppid, parent, the process's faults and times, and the run's
// facts published through crash/nmb_crash_texts.h: program, versions,
// system), a blank line, then "register <name> <hex>" lines of the crashed
// thread (from the signal's context), counted texts "blob <name>
// <length>" (the kit's log trail, the page trail, /proc/self/status),
// then "thread <tid> <name>" sections, crashed thread first, each followed
// by frame lines "<pc hex> <symbol>+<offset>", an "images" section of
// "<start> <end> <build id> <path>" lines and the line "end". When
// libunwind cannot unwind the crashed thread from the signal's context,
// its frames come from the frame-pointer walk (crash/nmb_frame_walker.h).
// It holds no secrets: the facts name the application and the user by
// their identifiers, and the texts are the kit's own log and page trail,
// which carry no tokens or keys. Once the record is complete the handler
// starts the crash courier on it when the program registered one
// (setCourier).

#include <string>

namespace crashkit {

class NMBCrashHandler {
 public:
  // Which handlers installHandlerWithCrashType installs (bits tested
  // independently; 8 and 32 select nothing):
  //   1  uncaught object exceptions: this platform has no such runtime,
  //      so the bit is never answered (uncaught C++ exceptions are 16's)
  //   2  the fatal signals
  //   4  reported exceptions (nothing to install; always answered)
  //   16 the terminate handler (uncaught C++ exceptions)
  enum : unsigned {
    kUncaughtException = 1,
    kSignal = 2,
    kUserException = 4,
    kCxxException = 16,
    kAllHandlers = 23,
  };
  // Prepares the crash folder (created 0700), the capture signal and the
  // watchdog, once per process. timeoutSeconds bounds a capture (at least
  // 1).
  static bool prepare(const std::string& folder, unsigned timeoutSeconds);
  static bool isPrepared();
  // Installs the handlers of the mask (after prepare); answers the bits of
  // those now in place.
  static unsigned installHandlerWithCrashType(unsigned mask);
  // Puts back what the kit's handlers of the mask replaced (the previous
  // signal actions and terminate handler).
  static void uninstallHandlerByCrashType(unsigned mask);
  // When something replaced the kit's SIGABRT action, the kit's signal
  // handlers go back in and chain to the ones found.
  static void detectiveHandlerRunning();
  // prepare and every handler; true when the signal handlers are in place.
  static bool install(const std::string& folder, unsigned timeoutSeconds);
  // The signal or terminate handlers are in place.
  static bool isInstalled();
  // Restores the previous handlers (the watchdog thread stays).
  static void uninstall();
  // Gives the calling thread its own alternate signal stack, so that a stack
  // overflow on it still reaches the handler. Threads the kit starts call it.
  static void prepareThread();
  // The program that sends a finished crash record at once (the crash
  // courier, crash/nmb_crash_courier.h): the handler starts it with
  // "--nimbra-crash-courier <record>" by vfork and execve, the only calls
  // it makes for it. Empty: none (the record waits for the next start).
  static void setCourier(const std::string& program);
  static const std::string& folder();
  // The file a crash leaves in the crash folder for the next run (empty;
  // its presence is the news).
  static constexpr const char* kCrashMarkName = "crashed-last-session";

  // A stall of the main thread: a record of kind "stall" with every
  // thread's stack, written by the calling (watcher) thread. False when no
  // record could be made (not prepared, a crash being captured).
  static bool writeStallRecord();

  // Ends a record whose capture did not finish in time (the watchdog): the
  // cut line and the end line are appended, and from then on nothing
  // written to fd reaches the file (fd stays open, on /dev/null).
  // Signal-safe.
  static void cutRecord(int fd);

  // Names as the crash service expects them ("SIGSEGV", "SEGV_MAPERR").
  static const char* signalName(int sig);
  static int signalNumber(const std::string& name);  // 0 for an unknown name
  static const char* codeName(int sig, int code);

 private:
  static bool installSignalHandlers();
};

}  // namespace crashkit
