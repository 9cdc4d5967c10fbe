// The message forms of the gateway port-mapping exchange, as pure functions:
// the SSDP search datagram and its answer, the device description's WAN
// connection service, the SOAP envelopes and the two answers that are read.
// Nothing here touches a socket; the actions in action.h send what these
// build and hand what they receive to these parsers.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace p2p::net::upnp {

// Largest description or SOAP answer that is read; gateways send a few KiB.
constexpr size_t kMaxBody = 64 * 1024;
// Largest SSDP answer datagram that is read.
constexpr size_t kMaxDatagram = 4096;

// "M-SEARCH * HTTP/1.1" with HOST (host, the "a.b.c.d:port" text), MAN,
// MX and ST = "ssdp:all", ended by an empty line.
std::string searchRequest(const std::string& host);

struct SearchAnswer {
  int status = 0;        // 0: not an HTTP status line
  std::string location;  // the Location header, any case; "" without one
};
// Reads one SSDP answer datagram (status line, headers, empty line).
SearchAnswer parseSearchAnswer(const std::string& datagram);

// The checks on a URL taken from a gateway's answer: http only, and its host
// must be the literal IPv4 address `gatewayIp` (no name, no other host).
bool urlPointsAt(const std::string& url, const std::string& gatewayIp);

struct ConnectionService {
  std::string serviceType;
  std::string controlUrl;  // as written in the description (not resolved)
};
// Finds the WAN connection service (WANIPConnection or WANPPPConnection,
// first in document order) below the description's root element. Answers
// 0, 3 (no such service, or one without a control URL) or 4 (not XML).
int findConnectionService(const std::string& xml, ConnectionService* out);

// The SOAP envelope of `action` for `serviceType`, arguments in map order,
// printed indented by the XML library.
std::string soapBody(const std::string& action, const std::string& serviceType,
                     const std::map<std::string, std::string>& args);
// The SOAPAction header value: "\"<serviceType>#<action>\"".
std::string soapActionHeader(const std::string& serviceType, const std::string& action);

// NewExternalIPAddress of a GetExternalIPAddress answer; "" when missing.
std::string parseExternalIp(const std::string& xml);
// The UPnPError errorCode of a SOAP fault; "" when missing or not XML.
std::string parseFaultCode(const std::string& xml);

}  // namespace p2p::net::upnp
