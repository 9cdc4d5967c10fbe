/*
 * Reads a crash record file back into a report (a header of "key: value" lines, then sections for
 * blobs, registers, throw frames, threads and images) and turns its parts into the text lines of
 * the crash log. parse reads the whole file first: the header gives kind, time and names, and the
 * body fills raw threads, throw lines, registers and images. Only after all images are read and
 * sorted are the frame lines resolved against them by frameFromLine. The frame, thread, image and
 * register types then format themselves through frameHead, baseAndOffset and hex18.
 */
#include "crash/nmb_crash_report.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "env/nmb_helper.h"

namespace crashkit {

namespace {

// Falls back to the input name when demangling fails (non-zero status or no buffer), so plain C
// names pass through unchanged; the buffer from __cxa_demangle is malloc'd, hence free.
std::string demangled(const std::string& name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  free(d);
  return out;
}

// Column prefix shared by both frame texts: the index left-justified in two columns, the module
// padded to 30 columns, then the load address and a space; the caller appends either the symbol or
// base and offset.
std::string frameHead(const NMBStackFrame& f) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%-2d", int(f.index));
  std::string out = buf;
  if (!f.module.empty()) {
    out += " " + f.module;
    if (f.module.size() < 30) out.append(30 - f.module.size(), ' ');
  } else {
    std::snprintf(buf, sizeof buf, "%-30s", " ");
    out += buf;
  }
  out += " " + NMBCrashReport::hex18(f.loadAddress) + " ";
  return out;
}

std::string baseAndOffset(const NMBStackFrame& f) {
  return NMBCrashReport::hex18(f.baseAddress) + " + " + std::to_string(f.offset);
}

// "<pc hex> [<mangled>+0x<off>]" of the record file into a frame.
std::optional<NMBStackFrame> frameFromLine(const std::string& line, size_t position,
                                           const std::vector<NMBBinaryImage>& images) {
  std::istringstream in(line);
  std::string pcText, sym;
  in >> pcText >> sym;
  // A line whose first word lacks "0x" gives no frame: for thread lines parse keeps it as a note,
  // while for throw lines it is dropped.
  if (pcText.rfind("0x", 0) != 0) return std::nullopt;
  NMBStackFrame f;
  f.index = uint8_t(position);
  f.loadAddress = std::strtoull(pcText.c_str(), nullptr, 16);
  // The range is inclusive of endAddress; when ranges overlap, the last matching image wins, which
  // with the list sorted by base is the one with the highest base.
  const NMBBinaryImage* image = nullptr;
  for (const auto& i : images)
    if (f.loadAddress >= i.baseAddress && f.loadAddress <= i.endAddress) image = &i;
  if (!image) {
    f.module = "???";
    return f;
  }
  f.baseAddress = image->baseAddress;
  // Offset stays 0 for an address at or below the base, so it never wraps.
  if (f.loadAddress > f.baseAddress) f.offset = f.loadAddress - f.baseAddress;
  f.module = image->name;
  // Example: pc 0x1234 in an image based at 0x1000 with "main+0x14" gives distance 20, symbol
  // "main + 20", symbol address 0x1220 and offset 544, the symbol's start rather than the pc; a
  // '+' at position 0 means no name and keeps the pc offset.
  const size_t plus = sym.rfind('+');
  if (f.module != "???" && plus != std::string::npos && plus > 0) {
    const uint64_t distance = std::strtoull(sym.c_str() + plus + 1, nullptr, 16);
    f.symbol = demangled(sym.substr(0, plus)) + " + " + std::to_string(distance);
    const uint64_t symbolAddress = f.loadAddress - distance;
    if (symbolAddress > f.baseAddress) f.offset = symbolAddress - f.baseAddress;
  }
  return f;
}

}  // namespace

std::string NMBCrashReport::hex18(uint64_t v) {
  // "%#018llx" would print a zero without its "0x".
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string NMBStackFrame::frameSymbol() const {
  return frameHead(*this) + (symbol ? *symbol : baseAndOffset(*this));
}

std::string NMBStackFrame::frame() const {
  return frameHead(*this) + baseAndOffset(*this);
}

std::vector<std::string> NMBThreadInfo::callStackSymbols() const {
  std::vector<std::string> out;
  for (const auto& f : stackFrames) out.push_back(f.frameSymbol());
  out.insert(out.end(), notes.begin(), notes.end());
  return out;
}

std::vector<std::string> NMBThreadInfo::callStack() const {
  std::vector<std::string> out;
  for (const auto& f : stackFrames) out.push_back(f.frame());
  out.insert(out.end(), notes.begin(), notes.end());
  return out;
}

std::string NMBBinaryImage::debugDescription() const {
  return NMBCrashReport::hex18(baseAddress) + " - " + NMBCrashReport::hex18(endAddress) + " " +
         name + " " + arch + " <" + uuid + "> " + path;
}

std::string NMBRegisterInfo::description() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%6s:0x%016llx", name.c_str(),
                static_cast<unsigned long long>(content));
  return buf;
}

std::string NMBCrashReport::fact(const std::string& key) const {
  auto it = facts.find(key);
  return it == facts.end() ? std::string() : it->second;
}

std::string NMBCrashReport::threadState() const {
#if defined(__aarch64__)
  const char* state = "ARM Thread State (64-bit)";
#else
  const char* state = "X86 Thread State (64-bit)";
#endif
  // Without a crashed thread (a stall, or no thread matching the header's tid) the heading names
  // thread 0; a line feed starts each group of four registers, so eight registers give two lines.
  const size_t index = crashedThread ? threads[*crashedThread].index : 0;
  std::string out = "Thread " + std::to_string(index) + " crashed with " + state + ":";
  for (size_t i = 0; i < registers.size(); ++i) {
    if (i % 4 == 0) out += "\n";
    out += registers[i].description();
  }
  return out;
}

std::vector<std::string> NMBCrashReport::exceptionCallStackSymbols() const {
  // Only uncaught exceptions (crashType 1) have these; frames recorded at the throw take
  // precedence over the crashed thread's stack.
  if (crashType != 1) return {};
  if (!throwFrames.empty()) {
    std::vector<std::string> out;
    for (const auto& f : throwFrames) out.push_back(f.frameSymbol());
    return out;
  }
  if (!crashedThread) return {};
  return threads[*crashedThread].callStackSymbols();
}

std::string NMBCrashReport::moduleName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (path.empty() || slash == std::string::npos) return "???";
  return path.substr(slash + 1);
}

std::optional<NMBCrashReport> NMBCrashReport::parse(const std::string& whole,
                                                    const std::string& arch, bool writerGone) {
  // Complete files end with the "end" line (the watchdog writes it too).
  const bool complete = whole.size() >= 5 && whole.compare(whole.size() - 5, 5, "\nend\n") == 0;
  // A file without its end line whose writer may still be running is left for later.
  if (!complete && !writerGone) return std::nullopt;
  const size_t lastLine = whole.rfind('\n');
  // Cutting at the last line feed drops a half-written final line; with no line feed at all the
  // text is empty and the missing kind then rejects it.
  const std::string text =
      complete ? whole : whole.substr(0, lastLine == std::string::npos ? 0 : lastLine + 1);
  NMBCrashReport r;
  r.cut = !complete;
  size_t pos = 0;
  // Yields the next line without its line feed and moves pos past it; a last line without a line
  // feed ends at the text's end.
  auto nextLine = [&](std::string& line) {
    if (pos >= text.size()) return false;
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string::npos ? text.size() : nl;
    line = text.substr(pos, end - pos);
    pos = end + 1;
    return true;
  };
  std::string line;
  // The header runs to the first empty line; header lines without ": " are ignored, and a repeated
  // key keeps its last value.
  while (nextLine(line) && !line.empty()) {
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) r.facts[line.substr(0, colon)] = line.substr(colon + 2);
  }
  r.kind = r.fact("kind");
  // Kind and time are both required; a kind other than signal or exception (a stall) leaves
  // crashType 0 and no crash name.
  if (r.kind.empty() || r.fact("time").empty()) return std::nullopt;
  r.crashedTime = double(std::strtoll(r.fact("time").c_str(), nullptr, 10));
  if (r.kind == "signal") {
    r.crashType = 2;
    r.crashName = r.fact("signal");
    r.crashReason = r.fact("code");
    r.faultAddress = r.fact("address");
  } else if (r.kind == "exception") {
    r.crashType = 1;
    r.crashName = r.fact("exception");
    r.crashReason = r.fact("reason");
  }
  struct RawThread {
    std::string tid, name;
    std::vector<std::string> lines;
  };
  std::vector<RawThread> raw;
  std::vector<std::string> throwLines;
  bool inImages = false;
  bool inThrow = false;
  while (nextLine(line)) {
    // "blob <name> <n>" is followed by exactly n raw bytes and one line feed, which may themselves
    // contain line feeds, so they are taken by length rather than line by line.
    if (line.rfind("blob ", 0) == 0) {
      std::istringstream l(line.substr(5));
      std::string name;
      size_t n = 0;
      l >> name >> n;
      // A length reaching past the text rejects a complete file, but in a cut file only ends the
      // reading, keeping what came before.
      if (n > text.size() - pos) {
        if (complete) return std::nullopt;
        break;  // the writer died inside this text
      }
      r.texts[name] = text.substr(pos, n);
      pos += n + 1;  // and its line feed
    } else if (line == "images") {
      inImages = true;
    } else if (line == "end" || line.empty()) {
      continue;
    } else if (line.rfind("cut: ", 0) == 0) {
      r.cut = true;
    } else if (inImages) {
      std::istringstream l(line);
      std::string lo, hi, id, path;
      l >> lo >> hi >> id;
      std::getline(l >> std::ws, path);
      NMBBinaryImage image;
      image.baseAddress = std::strtoull(lo.c_str(), nullptr, 16);
      const uint64_t past = std::strtoull(hi.c_str(), nullptr, 16);
      // hi is one past the mapping: 0x1000 and 0x2000 give endAddress 0x1fff; an empty or inverted
      // range keeps end equal to base.
      image.endAddress = past > image.baseAddress ? past - 1 : image.baseAddress;
      image.path = path;
      image.name = moduleName(path);
      image.arch = arch;
      // "-" marks an image without a build id, leaving uuid empty.
      if (id != "-") image.uuid = id.substr(0, 32);
      r.images.push_back(std::move(image));
    } else if (line.rfind("register ", 0) == 0) {
      std::istringstream l(line.substr(9));
      NMBRegisterInfo reg;
      std::string value;
      l >> reg.name >> value;
      reg.content = std::strtoull(value.c_str(), nullptr, 16);
      r.registers.push_back(std::move(reg));
    } else if (line == "throw") {
      inThrow = true;
    } else if (inThrow && line.rfind("  ", 0) == 0) {
      throwLines.push_back(line.substr(2));
    } else if (line.rfind("thread ", 0) == 0) {
      inThrow = false;
      std::istringstream l(line.substr(7));
      RawThread t;
      l >> t.tid;
      std::getline(l >> std::ws, t.name);
      // "-" stands for a thread without a name.
      if (t.name == "-") t.name.clear();
      raw.push_back(std::move(t));
    } else if (line.rfind("  ", 0) == 0 && !raw.empty()) {
      raw.back().lines.push_back(line.substr(2));
    }
  }
  // Sorting happens before any frame is resolved, because frameFromLine relies on the order when
  // picking among overlapping images.
  std::sort(r.images.begin(), r.images.end(), [](const NMBBinaryImage& a, const NMBBinaryImage& b) {
    return a.baseAddress < b.baseAddress;
  });
  for (size_t k = 0; k < throwLines.size(); ++k)
    if (auto f = frameFromLine(throwLines[k], k, r.images)) r.throwFrames.push_back(std::move(*f));
  // The crashed (or, for a stall, the capturing) thread comes first.
  const std::string crashed = r.fact("thread");
  for (size_t i = 0; i < raw.size(); ++i) {
    NMBThreadInfo t;
    t.index = uint32_t(i);
    t.name = raw[i].name;
    t.threadId = std::strtoull(raw[i].tid.c_str(), nullptr, 10);
    // The header's "thread" fact holds the tid of the crashed or capturing thread; matching is by
    // exact text.
    t.highLightThread = raw[i].tid == crashed;
    for (size_t k = 0; k < raw[i].lines.size(); ++k) {
      auto f = frameFromLine(raw[i].lines[k], k, r.images);
      if (f) {
        // A frame whose load address reads as 1 is left out of the stack; lines that are not
        // frames become the thread's notes.
        if (f->loadAddress != 1) t.stackFrames.push_back(std::move(*f));
      } else {
        t.notes.push_back(raw[i].lines[k]);
      }
    }
    // A stall highlights its capturing thread but sets no crashedThread, so threadState and
    // exceptionCallStackSymbols treat it as having none.
    if (t.highLightThread && r.kind != "stall") r.crashedThread = i;
    r.threads.push_back(std::move(t));
  }
  r.identifier = r.fact("id");
  // A record without an id gets a fresh one on each parse, so repeated parses of it do not share
  // an identifier.
  if (r.identifier.empty()) r.identifier = NMBHelper::generateUUID();
  return r;
}

}  // namespace crashkit
