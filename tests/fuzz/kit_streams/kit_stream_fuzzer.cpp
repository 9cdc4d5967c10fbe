// Feeds arbitrary bytes to the kit's stream reader as a stored file or the
// crash service's answer could deliver them: every wire record's fromData,
// the reader's list, map and nested-record forms, the archive reader and
// the capped gzip inflater of answers.
// Checks what callers rely on: no crash, no read past the data, no
// allocation by an untrusted count (the sanitizer's malloc limit), and that a
// decoded record packs to bytes that decode and pack to the same bytes.
//
// The first byte picks the target; the rest is the input.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/nmb_platform_log.h"
#include "records/nmb_archive.h"
#include "records/nmb_gzip.h"
#include "records/nmb_vek_object.h"
#include "records/nmb_wire_records.h"

namespace {

void kitFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

const std::vector<const crashkit::NMBVekClass*>& kitFuzzClasses() {
  using namespace crashkit;
  static const std::vector<const NMBVekClass*> classes = {
      &NMBRequestPkg::staticClass(),
      &NMBResponsePkg::staticClass(),
      &NMBKvtStrategy::staticClass(),
      &NMBKvtSecurity::staticClass(),
      &NMBExceptionUploadPackage::staticClass(),
      &NMBExceptionUpload::staticClass(),
      &NMBUserInfoPackage::staticClass(),
      &NMBSummaryInfo::staticClass(),
      &NMBAppInfo::staticClass(),
      &NMBAppSession::staticClass(),
      &NMBAttachment::staticClass(),
  };
  return classes;
}

void kitFuzzRecord(const crashkit::NMBVekClass& cls, const std::string& input) {
  using namespace crashkit;
  auto record = NMBVekObject::fromData(cls, input);
  if (!record) return;
  std::optional<std::string> once = record->toData();
  kitFuzzCheck(once.has_value());
  (void)record->description();
  if (once->empty()) return;
  auto again = NMBVekObject::fromData(cls, *once);
  kitFuzzCheck(again != nullptr);
  std::optional<std::string> twice = again->toData();
  kitFuzzCheck(twice && *twice == *once);
}

void kitFuzzStream(const std::string& input, uint8_t form) {
  using namespace crashkit;
  static const NMBVekDesc descs[] = {
      NMBVekDesc::parse("VONSString"),
      NMBVekDesc::parse("M09ONSStringONSString"),
      NMBVekDesc::parse("M09ONSStringM09ONSStringONSData"),
      NMBVekDesc::parse("VONMBExceptionUpload"),
      NMBVekDesc::parse("VVONSNumber"),
      NMBVekDesc::parse("ONSData"),
  };
  try {
    NMBVekInputStreamV2 in(input);
    while (in.cursor() < in.streamSize()) {
      const int32_t before = in.cursor();
      NMBValue v = in.readAnything(0, false, descs[form % (sizeof descs / sizeof descs[0])]);
      kitFuzzCheck(in.cursor() <= in.streamSize());
      if (v.isNull() || in.cursor() == before) break;
    }
  } catch (const NMBVekException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Decoding failures are logged; keep them out of the fuzzer's output.
  crashkit::nmbSetPlatformSink([](crashkit::NMBPlatformLevel, const std::string&) {});
  crashkit::nmbRegisterWireRecords();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto& classes = kitFuzzClasses();
  if (pick < classes.size()) {
    kitFuzzRecord(*classes[pick], input);
  } else if (pick < 0x80) {
    kitFuzzStream(input, pick);
  } else if (pick >= 0xC0) {
    // An answer body: gzip (capped) or plain, then the response record.
    std::optional<std::string> inflated = crashkit::nmbGzipDecompress(input, nullptr, 31, 1 << 20);
    kitFuzzCheck(!inflated || inflated->size() <= (1u << 20));
    kitFuzzRecord(crashkit::NMBResponsePkg::staticClass(), inflated ? *inflated : input);
  } else {
    std::optional<crashkit::NMBValue> v = crashkit::nmbUnarchive(input);
    if (v) {
      std::optional<std::string> again = crashkit::nmbArchive(*v);
      kitFuzzCheck(again.has_value());
    }
  }
  return 0;
}
