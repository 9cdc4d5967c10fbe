// The host relay: a host may carry the library's requests to the maker's
// services over a request channel of its own instead of letting the library
// open HTTPS connections.
//
// The host registers a send function (from any thread). From then on the
// stream factory makes relay streams (kind "plx"); each one hands the bytes
// of its serialised request to the send function together with a compact
// JSON text of arguments that carries a request id ("traceId"). The host
// answers later, on the main engine's thread, by passing the raw HTTP
// response bytes and the same arguments to `onPLXRequestCallback`, which
// finds the waiting stream by the id.
//
// Thread rule: the table of pending requests, the id counter and the relay
// streams are used only on the main engine's thread (every relay user runs
// there, and the host's answers arrive there as commands); only the send
// function's registration is guarded, because the host sets it from its own
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "framework/function.h"

namespace p2p::http {

// int (data bytes, data length, arguments JSON text); a negative answer
// means that nothing was sent.
using PlxSendFunction = p2p::function<int(const char*, int, const char*)>;
// (request id, user, answer bytes, answer length).
using PlxCallback = void (*)(uint32_t, void*, const char*, int);

struct PLXRequestInfo {
  PlxCallback callback = nullptr;
  void* user = nullptr;
};

// Registers the host's send function; an empty one switches the relay off.
void setPlxRequestMethod(PlxSendFunction fn);
bool hasPlxRequestMethod();

// Sends one request through the host: its id (from 1000 up, never reset),
// 0 when no send function is registered, or the send function's negative
// answer (as an unsigned number) when it refused.
uint32_t sendPLXRequest(const char* data, int length,
                        const std::map<std::string, std::string>& args, void* user,
                        PlxCallback callback);
// Forgets a pending request; an unknown id changes nothing.
void removePLXRequest(uint32_t id);
// The host's answer. Dropped silently without arguments, with arguments
// that are not JSON, without a numeric "traceId", with one outside 0 to
// 2^32 - 1 (logged) or for an id that is not pending (its stream was
// cancelled or has gone).
void onPLXRequestCallback(const char* data, int length, const char* args);

// For tests: how many requests are pending.
size_t pendingPLXRequests();

}  // namespace p2p::http
