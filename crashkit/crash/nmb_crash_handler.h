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
// "key: value" (kind, time, pid, signal, code, address, exception, reason,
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
// It holds no secrets: the texts are the kit's own log and page trail,
// which carry no tokens or keys.

#include <string>

namespace crashkit {

class NMBCrashHandler {
 public:
  // Installs the handlers once per process; folder is created 0700.
  // timeoutSeconds bounds a capture (at least 1).
  static bool install(const std::string& folder, unsigned timeoutSeconds);
  static bool isInstalled();
  // Restores the previous handlers (the watchdog thread stays).
  static void uninstall();
  // Gives the calling thread its own alternate signal stack, so that a stack
  // overflow on it still reaches the handler. Threads the kit starts call it.
  static void prepareThread();
  static const std::string& folder();

  // A stall of the main thread: a record of kind "stall" with every
  // thread's stack, written by the calling (watcher) thread. False when no
  // record could be made (not installed, a crash being captured).
  static bool writeStallRecord();

  // Names as the crash service expects them ("SIGSEGV", "SEGV_MAPERR").
  static const char* signalName(int sig);
  static const char* codeName(int sig, int code);
};

}  // namespace crashkit
