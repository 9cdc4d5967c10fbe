/*
 * Keeps the host relay's state: the registered send function and a table of pending requests keyed
 * by id. sendPLXRequest records a callback under a fresh id, puts the id into a JSON argument text
 * and calls the host's function. onPLXRequestCallback later reads the id back from the host's
 * arguments, runs the stored callback once and drops the entry. Only the function pointer is
 * locked; the counter and the table have no lock.
 */
#include "http/plx/relay.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "http/http_log.h"

namespace p2p::http {

namespace {
// Guards only sPlxRequestMethod, the one value the host writes from its own thread.
std::mutex gMethodMutex;
std::shared_ptr<const PlxSendFunction> sPlxRequestMethod;
uint32_t sPLXRequestID = 1000;
std::map<uint32_t, PLXRequestInfo> sPLXRequestInfoMap;

// Returns a shared copy taken under the lock, so a caller can run the function after unlocking
// while a concurrent setPlxRequestMethod swaps in another one without freeing the one in use.
std::shared_ptr<const PlxSendFunction> method() {
  std::lock_guard lock(gMethodMutex);
  return sPlxRequestMethod;
}
}  // namespace

void setPlxRequestMethod(PlxSendFunction fn) {
  std::shared_ptr<const PlxSendFunction> next;
  // The function is wrapped before the lock is taken, which keeps the allocation outside the
  // critical section.
  if (fn) next = std::make_shared<const PlxSendFunction>(std::move(fn));
  std::lock_guard lock(gMethodMutex);
  sPlxRequestMethod = std::move(next);
}

bool hasPlxRequestMethod() {
  return method() != nullptr;
}

uint32_t sendPLXRequest(const char* data, int length,
                        const std::map<std::string, std::string>& args, void* user,
                        PlxCallback callback) {
  auto send = method();
  if (!send) return 0;
  const uint32_t id = sPLXRequestID++;
  // The entry is stored before the send and erased again if the host refuses.
  sPLXRequestInfoMap[id] = PLXRequestInfo{callback, user};
  // ordered_json keeps insertion order, so "traceId" comes first. Example: id 1000 with args
  // {command: "api/x"} gives {"traceId":1000,"command":"api/x"}.
  nlohmann::ordered_json j;
  j["traceId"] = id;
  for (const auto& [name, value] : args) j[name] = value;
  const std::string text = j.dump();
  // Calls a local copy of the registered function.
  PlxSendFunction fn = *send;
  const int r = fn(data, length, text.c_str());
  if (r < 0) {
    sPLXRequestInfoMap.erase(id);
    return static_cast<uint32_t>(r);
  }
  return id;
}

void removePLXRequest(uint32_t id) {
  sPLXRequestInfoMap.erase(id);
}

size_t pendingPLXRequests() {
  return sPLXRequestInfoMap.size();
}

void onPLXRequestCallback(const char* data, int length, const char* args) {
  HTTP_DEBUG("[HTTP]onPLXRequestCallback buffer: %p, length:%d, args:%s",
             static_cast<const void*>(data), length, args ? args : "(null)");
  if (!args) return;
  std::string text(args);
  // Drops that three-byte prefix when it leads the text, so the parser does not reject it.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  // Parses without exceptions; invalid text becomes a discarded value.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return;
  // Without an object or a numeric "traceId", the id stays 0 and the lookup below decides.
  uint32_t id = 0;
  if (j.is_object()) {
    auto it = j.find("traceId");
    if (it != j.end() && it->is_number()) {
      // Ids are 32-bit; anything outside that range matches no request.
      const double v = it->get<double>();
      // Example: 4294967296 is refused; 1000.7 passes and truncates to 1000.
      if (!(v >= 0 && v <= static_cast<double>(UINT32_MAX))) {
        HTTP_WARN("[HTTP]onPLXRequestCallback traceId out of range: %s", it->dump().c_str());
        return;
      }
      id = static_cast<uint32_t>(v);
    }
  }
  auto entry = sPLXRequestInfoMap.find(id);
  if (entry == sPLXRequestInfoMap.end()) return;
  HTTP_DEBUG("[HTTP]onPLXRequestCallback requestID:%u, callback", id);
  // The entry is copied before the call because the callback may erase it and invalidate the
  // iterator; the removal afterwards is then a no-op.
  const PLXRequestInfo info = entry->second;
  if (info.callback) info.callback(id, info.user, data, length);
  removePLXRequest(id);
}

}  // namespace p2p::http
