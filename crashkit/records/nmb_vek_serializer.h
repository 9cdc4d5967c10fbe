#pragma once

// NMBVekSerializer: a report record into the body of an upload request,
// and the body of the service's answer back into records.
//
// Request body: gzip(Vek bytes of one NMBRequestPkg) whose sBuffer holds
// the record's plain Vek bytes and whose cmd is 641 for exactly an
// NMBUserInfoPackage, 631 for exactly an NMBExceptionUploadPackage, else 0.
// The envelope's facts come from the key-value store, the bundle and device
// facts, the environment's network label and the clock; reserved entries
// "A21" (user id or "Unknown"), "F12" (development device), "F11" (first
// installation), "F09" (build number), "D3" (application name), then the
// caller's reserve map. Without an app id of 1 to 50 characters no request
// is made. If compression fails the envelope goes uncompressed.
//
// Answers: gzip(Vek NMBResponsePkg); bytes that do not decompress are read
// as plain Vek bytes. Decompression is capped (records/nmb_gzip.h).

#include <memory>
#include <optional>
#include <string>

#include "jobs/nmb_data_manager.h"
#include "records/nmb_value.h"
#include "records/nmb_wire_records.h"

namespace crashkit {

class NMBVekSerializer {
 public:
  static std::optional<std::string> dataWithVEKObject(const std::shared_ptr<NMBVekObject>& record,
                                                      const NMBValue& reserve = {});
  static std::shared_ptr<NMBRequestPkg> requestPackageWithReserveInfo(const NMBValue& reserve);
  static std::shared_ptr<NMBResponsePkg> responsePkgWithData(const std::string& bytes);
  static std::shared_ptr<NMBKvtStrategy> strategyWithData(const std::string& bytes, bool decode);
  // The gzip stream of the bytes; on failure the bytes themselves, with
  // the error set.
  static std::string encode(const std::string& bytes, NMBError* error = nullptr);
  // The decompressed bytes; on failure the bytes themselves, with the
  // error set.
  static std::string decode(const std::string& bytes, NMBError* error = nullptr);
};

}  // namespace crashkit
