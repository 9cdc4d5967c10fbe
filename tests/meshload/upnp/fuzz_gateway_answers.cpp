// libFuzzer target: the readers of what a gateway answers (the SSDP search
// answer, the device description's service search, the SOAP external
// address and fault code) and the URL check, on hostile bytes. The first
// byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/upnp/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace p2p::net::upnp;
  switch (data[0] % 4) {
    case 0: {
      SearchAnswer a = parseSearchAnswer(bytes);
      if (a.status != 0 && (a.status < 100 || a.status > 999)) __builtin_trap();
      if (!a.location.empty()) (void)urlPointsAt(a.location, "10.0.0.1");
      break;
    }
    case 1: {
      ConnectionService s;
      const int rc = findConnectionService(bytes, &s);
      if (rc != 0 && rc != 3 && rc != 4) __builtin_trap();
      if (rc == 0 && s.controlUrl.empty()) __builtin_trap();
      break;
    }
    case 2:
      (void)parseExternalIp(bytes);
      break;
    default:
      (void)parseFaultCode(bytes);
      break;
  }
  return 0;
}
