/*
 * Builds and parses the texts of the gateway exchange. This covers the SSDP search and its answer,
 * the WAN connection service in a device description, SOAP envelopes and headers, and the
 * external-IP and fault answers. XML goes through tinyxml2. Every lookup tolerates missing
 * elements and returns an empty or error result instead of failing.
 */
#include "net/upnp/messages.h"

#include <arpa/inet.h>
#include <strings.h>
#include <tinyxml2.h>

#include <cstring>
#include <memory>

#include "http/url.h"

namespace p2p::net::upnp {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

std::string searchRequest(const std::string& host) {
  std::string m = "M-SEARCH * HTTP/1.1\r\n";
  m += "HOST: " + host + "\r\n";
  m += "MAN: \"ssdp:discover\"\r\n";
  // MX is the SSDP wait limit in seconds that answering devices spread their replies over.
  m += "MX: 5\r\n";
  m += "ST: ssdp:all\r\n";
  m += "\r\n";
  return m;
}

namespace {

// Strips spaces and tabs at both ends and a carriage return at the end only, so a CRLF line loses
// its CR.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

const char* childText(const XMLElement* e, const char* name) {
  const XMLElement* c = e ? e->FirstChildElement(name) : nullptr;
  return c ? c->GetText() : nullptr;
}

// Matches by substring, so a full type such as "urn:...:WANIPConnection:1" is found by its short
// name.
bool contains(const char* text, const char* what) {
  return text && std::strstr(text, what) != nullptr;
}

// Depth-first over the device tree: the first WANIPConnection or
// WANPPPConnection service of a WAN connection device, in document order.
const XMLElement* searchDevices(const XMLElement* parent, int depth) {
  // Nesting deeper than 16 device lists is not searched.
  if (!parent || depth > 16) return nullptr;
  for (const XMLElement* d = parent->FirstChildElement("device"); d;
       d = d->NextSiblingElement("device")) {
    // Services are looked for only in WAN connection devices. Each device's own services come
    // before the devices nested under it.
    if (contains(childText(d, "deviceType"), "WANConnectionDevice")) {
      if (const XMLElement* list = d->FirstChildElement("serviceList")) {
        for (const XMLElement* s = list->FirstChildElement("service"); s;
             s = s->NextSiblingElement("service")) {
          const char* type = childText(s, "serviceType");
          if (contains(type, "WANIPConnection") || contains(type, "WANPPPConnection")) return s;
        }
      }
    }
    if (const XMLElement* found = searchDevices(d->FirstChildElement("deviceList"), depth + 1))
      return found;
  }
  return nullptr;
}

}  // namespace

SearchAnswer parseSearchAnswer(const std::string& datagram) {
  SearchAnswer a;
  size_t pos = datagram.find('\n');
  const std::string first = trim(datagram.substr(0, pos));
  // The status line must have the form "HTTP/1.x NNN", with a space or the line's end after the
  // three digits. For example, "HTTP/1.1 200 OK" gives 200, and "HTTP/1.1 20" or "HTTP/1.1 0200"
  // gives status 0.
  if (first.rfind("HTTP/1.", 0) != 0 || first.size() < 12 || first[8] != ' ') return a;
  for (int i = 9; i < 12; ++i)
    if (first[i] < '0' || first[i] > '9') return a;
  if (first.size() > 12 && first[12] != ' ') return a;
  if (first[9] == '0') return a;  // three digits, 100 and up
  a.status = std::stoi(first.substr(9, 3));
  // Reads header lines up to the first empty one, skipping lines without a colon. A last line
  // without a newline is read to the end, and the first Location header wins.
  while (pos != std::string::npos && pos + 1 < datagram.size()) {
    size_t end = datagram.find('\n', pos + 1);
    const std::string line = trim(datagram.substr(pos + 1, end - pos - 1));
    pos = end;
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (strcasecmp(trim(line.substr(0, colon)).c_str(), "location") == 0 && a.location.empty())
      a.location = trim(line.substr(colon + 1));
  }
  return a;
}

bool urlPointsAt(const std::string& url, const std::string& gatewayIp) {
  in_addr gw{};
  // Both the gateway and the URL's host must be dotted IPv4 literals, compared as binary
  // addresses. A host name never matches.
  if (inet_pton(AF_INET, gatewayIp.c_str(), &gw) != 1) return false;
  std::unique_ptr<p2p::http::Url> u = p2p::http::Url::parse(url);
  if (!u || u->scheme() != "http") return false;
  in_addr host{};
  if (inet_pton(AF_INET, u->host().c_str(), &host) != 1) return false;
  return host.s_addr == gw.s_addr;
}

int findConnectionService(const std::string& xml, ConnectionService* out) {
  XMLDocument doc;
  // Codes: 4 when the text is not XML, 3 when no usable service is found, 0 after out is filled.
  // Otherwise out is left untouched.
  if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) return 4;
  // The search starts at the document's root element, so its device children are the top level.
  const XMLElement* service = searchDevices(doc.FirstChildElement(), 0);
  if (!service) return 3;
  const char* type = childText(service, "serviceType");
  const char* control = childText(service, "controlURL");
  if (!type || !control || !*control) return 3;
  out->serviceType = trim(type);
  out->controlUrl = trim(control);
  return 0;
}

std::string soapBody(const std::string& action, const std::string& serviceType,
                     const std::map<std::string, std::string>& args) {
  XMLDocument doc;
  doc.InsertEndChild(doc.NewDeclaration());
  XMLElement* env = doc.NewElement("s:Envelope");
  env->SetAttribute("xmlns:s", "http://schemas.xmlsoap.org/soap/envelope/");
  env->SetAttribute("s:encodingStyle", "http://schemas.xmlsoap.org/soap/encoding/");
  doc.InsertEndChild(env);
  XMLElement* body = env->InsertNewChildElement("s:Body");
  XMLElement* act = body->InsertNewChildElement(("u:" + action).c_str());
  act->SetAttribute("xmlns:u", serviceType.c_str());
  for (const auto& [name, value] : args)
    act->InsertNewChildElement(name.c_str())->SetText(value.c_str());
  tinyxml2::XMLPrinter printer;
  doc.Print(&printer);
  // CStrSize counts the terminating NUL, which is left out of the string.
  return std::string(printer.CStr(), printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0);
}

std::string soapActionHeader(const std::string& serviceType, const std::string& action) {
  return "\"" + serviceType + "#" + action + "\"";
}

// The body and the response element are taken by position rather than by name, so any namespace
// prefix on them is accepted.
std::string parseExternalIp(const std::string& xml) {
  XMLDocument doc;
  if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) return "";
  const XMLElement* root = doc.FirstChildElement();
  const tinyxml2::XMLNode* body = root ? root->FirstChild() : nullptr;
  const tinyxml2::XMLNode* resp = body ? body->FirstChild() : nullptr;
  const XMLElement* ip = resp ? resp->FirstChildElement("NewExternalIPAddress") : nullptr;
  const char* text = ip ? ip->GetText() : nullptr;
  return text ? trim(text) : std::string();
}

std::string parseFaultCode(const std::string& xml) {
  XMLDocument doc;
  if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) return "";
  const XMLElement* e = doc.FirstChildElement();
  // The path is matched by exact names, including the "s:" prefix on Body and Fault. A missing
  // step at any depth gives "".
  for (const char* name : {"s:Body", "s:Fault", "detail", "UPnPError", "errorCode"}) {
    if (!e) return "";
    e = e->FirstChildElement(name);
  }
  const char* text = e ? e->GetText() : nullptr;
  return text ? trim(text) : std::string();
}

}  // namespace p2p::net::upnp
