#pragma once

// NMBCommonUploadLogic: the job every report goes through. It stores its
// record (data manager, under persistType, the file name under
// persistFileKey), packs it (records/nmb_vek_serializer.h), POSTs it to
// requestUrlString() + "?aid=<UUID>" with the nine kit headers, checks that
// the answer comes from the service ("Nimbra-Version: nimbra/..."), applies
// it (gateway, server time delta, status text, device-service id and, with
// cmd 510, a new strategy) and deletes the stored record once the service
// accepted it ("nstat: 7" with an empty body, or a packet with result 0).
// A record that was not accepted stays stored for a later job.
//
// The time delta is stored only when the answer carries a server time: a
// zero would store minus the local clock and move every later corrected
// time stamp to 1970.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jobs/nmb_http_request.h"
#include "jobs/nmb_logic.h"
#include "records/nmb_value.h"
#include "records/nmb_wire_records.h"

namespace crashkit {

class NMBCommonUploadLogic : public NMBAbstractLogic {
 public:
  // The record to store and send (none: the job fails, "no model to excute").
  virtual std::shared_ptr<NMBVekObject> vekModel() { return nullptr; }
  virtual bool shouldPersist() const { return true; }
  // Whether the service's answer (gateway, time delta, status, strategy)
  // is stored; a job of another process than the program's own (the crash
  // courier) leaves the program's store alone.
  virtual bool appliesAnswer() const { return true; }
  virtual bool shouldUpload() const { return true; }
  virtual void persistentSuccessed(bool) {}
  virtual void reportSuccessed(bool) {}
  virtual NMBValue requestReservedInfo() const { return {}; }
  virtual std::string requestUrlString() const;
  virtual std::vector<std::pair<std::string, std::string>> httpHeaderField() const;

  void cancel() override;
  void handleResponseData(const std::string& body);
  void baseStrategyRequest(const NMBResponsePkg& packet);
  // The request of the job (made on first use).
  std::shared_ptr<NMBHttpRequest> httpRequest();

 protected:
  void main() override;
  void exceptionHandler(const std::shared_ptr<NMBVekObject>& record);

 private:
  void fail(const std::string& description);
  void onResponse(const std::string& body, const NMBHttpResponse& response,
                  const std::optional<NMBHttpError>& error);
  void deleteStoredRecord();
  void packAndSend(const std::shared_ptr<NMBVekObject>& record, const NMBValue& reserve);
  std::string requestData_;
  std::shared_ptr<NMBHttpRequest> httpRequest_;
};

}  // namespace crashkit
