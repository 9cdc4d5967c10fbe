#pragma once

// The crash report: what a crash record file (crash/nmb_crash_handler.h)
// tells of the moment of a crash or stall, read back in the next run, with
// the text forms that the upload record and the crash log are made of.
//
// Frame texts (an index, the image's file name, the return address, then
// the symbol and its distance, or the image's base and the offset):
//   frameSymbol  "0  LirraMusic                     0x000055d0c0a01234 main + 20"
//   frame        "0  LirraMusic                     0x000055d0c0a01234 0x000055d0c0a00000 + 4660"
// A frame outside every image has the module "???" and no symbol; an
// image path without "/" (the kernel's vdso) gives "???" too.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace crashkit {

struct NMBStackFrame {
  uint8_t index = 0;
  std::string module;
  uint64_t loadAddress = 0;
  uint64_t baseAddress = 0;
  uint64_t offset = 0;
  std::optional<std::string> symbol;
  std::string frameSymbol() const;
  std::string frame() const;
};

struct NMBThreadInfo {
  uint32_t index = 0;
  bool highLightThread = false;  // the thread that crashed
  uint64_t threadId = 0;         // the kernel's thread id
  std::string name;
  std::vector<NMBStackFrame> stackFrames;
  // The capture's own lines for a thread without frames ("(no stack: ...)").
  std::vector<std::string> notes;
  std::vector<std::string> callStackSymbols() const;
  std::vector<std::string> callStack() const;
};

struct NMBBinaryImage {
  uint64_t baseAddress = 0;
  uint64_t endAddress = 0;  // the last byte of the image's mapping
  std::string name;         // file name, or "???"
  std::string arch;
  std::string uuid;  // the build id's first 16 bytes, 32 lower-case hex digits
  std::string path;
  std::string debugDescription() const;
};

struct NMBRegisterInfo {
  std::string name;
  uint64_t content = 0;
  std::string description() const;  // "%6s:0x%016llx"
};

struct NMBCrashReport {
  std::string kind;                          // "signal", "exception" or "stall"
  std::map<std::string, std::string> facts;  // the file's header lines
  double crashedTime = 0;                    // ms since 1970
  std::string crashCategory = "100";
  int64_t crashType = 0;  // 1 uncaught exception, 2 signal
  std::string crashName;
  std::string crashReason;
  std::string faultAddress;
  std::optional<size_t> crashedThread;  // index into threads
  std::vector<NMBThreadInfo> threads;
  std::vector<NMBRegisterInfo> registers;
  // An exception's frames at its throw (its thrower's first), when the
  // record holds them.
  std::vector<NMBStackFrame> throwFrames;
  std::vector<NMBBinaryImage> images;        // by base address
  std::map<std::string, std::string> texts;  // nimbralog, striderlog, status
  bool cut = false;        // the capture did not finish (the watchdog's cut, or its writer died)
  std::string identifier;  // the record's own id (a new one for records without)

  std::string fact(const std::string& key) const;
  // "Thread <n> crashed with <arch> Thread State (64-bit):" and the
  // registers, four to a line.
  std::string threadState() const;
  // The frames of the exception's throw: those recorded at the throw, else
  // the crashed thread's at terminate (which still hold the throwing frames
  // unless a catch on the way unwound them).
  std::vector<std::string> exceptionCallStackSymbols() const;

  // A complete record file's report; none for a partial or foreign file.
  // With writerGone, a file without its end line (its writer was killed
  // while capturing) is read as far as its last whole line, as a cut
  // record; it still needs its kind and time.
  static std::optional<NMBCrashReport> parse(const std::string& text, const std::string& arch,
                                             bool writerGone = false);
  // The file name of a path, "???" without a "/".
  static std::string moduleName(const std::string& path);
  static std::string hex18(uint64_t v);  // "0x" and 16 hexadecimal digits
};

}  // namespace crashkit
