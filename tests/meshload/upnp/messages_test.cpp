// The gateway exchange's message forms: the search datagram, the answer's
// Location, the URL checks, the WAN connection service search of a device
// description, the SOAP envelope and the two SOAP answers that are read.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Application.h"
#include "http/url.h"
#include "net/upnp/messages.h"

namespace p2p::net::upnp {
namespace {

TEST(UpnpSearch, RequestDatagramIsExact) {
  EXPECT_EQ(searchRequest("10.0.0.1:1900"),
            "M-SEARCH * HTTP/1.1\r\nHOST: 10.0.0.1:1900\r\nMAN: \"ssdp:discover\"\r\n"
            "MX: 5\r\nST: ssdp:all\r\n\r\n");
}

TEST(UpnpSearch, AnswerTable) {
  struct Case {
    const char* datagram;
    int status;
    const char* location;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: http://10.0.0.1:5000/d.xml\r\n\r\n", 200,
       "http://10.0.0.1:5000/d.xml"},
      {"HTTP/1.1 200 OK\r\nlocation:http://10.0.0.1/d.xml  \r\n\r\n", 200, "http://10.0.0.1/d.xml"},
      {"HTTP/1.1 200 OK\nLocation: http://a/\n\n", 200, "http://a/"},
      {"HTTP/1.1 200 OK\r\nST: x\r\n\r\n", 200, ""},
      {"HTTP/1.1 404 Not Found\r\nLocation: http://10.0.0.1/\r\n\r\n", 404, "http://10.0.0.1/"},
      // Headers end at the empty line: a Location after it is body.
      {"HTTP/1.1 200 OK\r\n\r\nLocation: http://10.0.0.1/\r\n", 200, ""},
      {"NOTIFY * HTTP/1.1\r\nLocation: http://10.0.0.1/\r\n\r\n", 0, ""},
      {"HTTP/1.1 2x0 OK\r\n\r\n", 0, ""},
      {"HTTP/1.1 020 OK\r\nLocation: http://10.0.0.1/\r\n\r\n", 0, ""},
      {"HTTP/1.1 2000 OK\r\n\r\n", 0, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SearchAnswer a = parseSearchAnswer(c.datagram);
    EXPECT_EQ(a.status, c.status) << c.datagram;
    EXPECT_EQ(a.location, c.location) << c.datagram;
  }
}

TEST(UpnpUrls, OnlyPlainHttpToTheGatewayAsked) {
  std::unique_ptr<p2p::Application> app(p2p::Application::with("sync"));
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://10.0.0.1:5000/rootDesc.xml", true},
      {"http://10.0.0.1/ctl/IPConn", true},
      {"https://10.0.0.1:5000/rootDesc.xml", false},
      {"http://10.0.0.2:5000/rootDesc.xml", false},
      {"http://127.0.0.1:5000/", false},
      {"http://router.lan:5000/rootDesc.xml", false},
      {"ftp://10.0.0.1/x", false},
      {"http://10.0.0.1@10.0.0.9/x", false},
      {"/rootDesc.xml", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(urlPointsAt(c.url, "10.0.0.1"), c.ok) << c.url;
  EXPECT_FALSE(urlPointsAt("http://10.0.0.1/", "not-an-ip"));
}

TEST(UpnpUrls, ControlUrlResolvesAgainstTheDescription) {
  std::unique_ptr<p2p::Application> app(p2p::Application::with("sync"));
  auto base = p2p::http::Url::parse("http://10.0.0.1:5000/dev/rootDesc.xml");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->reference("/ctl/IPConn"), "http://10.0.0.1:5000/ctl/IPConn");
  EXPECT_EQ(base->reference("ctl/IPConn"), "http://10.0.0.1:5000/dev/ctl/IPConn");
  EXPECT_EQ(base->reference("http://10.0.0.1:49000/c"), "http://10.0.0.1:49000/c");
  // An absolute control URL elsewhere is used as written, and then refused.
  EXPECT_FALSE(urlPointsAt(base->reference("http://192.0.2.7/c"), "10.0.0.1"));
}

std::string device(const std::string& type, const std::string& services,
                   const std::string& children = "") {
  std::string d = "<device><deviceType>" + type + "</deviceType>";
  if (!services.empty()) d += "<serviceList>" + services + "</serviceList>";
  if (!children.empty()) d += "<deviceList>" + children + "</deviceList>";
  return d + "</device>";
}
std::string service(const std::string& type, const std::string& control) {
  return "<service><serviceType>" + type + "</serviceType><controlURL>" + control +
         "</controlURL></service>";
}
const char kIp[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char kPpp[] = "urn:schemas-upnp-org:service:WANPPPConnection:1";
const char kConn[] = "urn:schemas-upnp-org:device:WANConnectionDevice:1";

TEST(UpnpDescription, ConnectionServiceSearch) {
  struct Case {
    const char* name;
    std::string xml;
    int rc;
    const char* type;
    const char* control;
  } cases[] = {
      {"nested IGD layout",
       "<?xml version=\"1.0\"?><root>" +
           device("urn:x:device:InternetGatewayDevice:1", service("urn:x:L3F:1", "/l3f"),
                  device("urn:x:device:WANDevice:1", service("urn:x:Cfg:1", "/cfg"),
                         device(kConn, service(kIp, "/ctl/IPConn")))) +
           "</root>",
       0, kIp, "/ctl/IPConn"},
      {"PPP listed first wins",
       "<root>" + device(kConn, service(kPpp, "/ppp") + service(kIp, "/ip")) + "</root>", 0, kPpp,
       "/ppp"},
      {"no matching service: own device list, then the next device",
       "<root>" +
           device(kConn, service("urn:x:Other:1", "/o"), device(kConn, service(kIp, "/inner"))) +
           device(kConn, service(kIp, "/later")) + "</root>",
       0, kIp, "/inner"},
      {"a service of a non-WAN device does not count",
       "<root>" + device("urn:x:device:Printer:1", service(kIp, "/p")) + "</root>", 3, "", ""},
      {"no devices", "<root><specVersion/></root>", 3, "", ""},
      {"matched service without a control URL",
       "<root>" + device(kConn, service(kIp, "")) + "</root>", 3, "", ""},
      {"not XML", "<root><device>", 4, "", ""},
      {"empty body", "", 4, "", ""},
  };
  for (const Case& c : cases) {
    ConnectionService svc;
    EXPECT_EQ(findConnectionService(c.xml, &svc), c.rc) << c.name;
    EXPECT_EQ(svc.serviceType, c.type) << c.name;
    EXPECT_EQ(svc.controlUrl, c.control) << c.name;
  }
}

TEST(UpnpDescription, EntitiesAreNotExpanded) {
  // A DTD entity is no way to grow the document: the parser refuses it.
  const std::string xml =
      "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><root>&b;</root>";
  ConnectionService svc;
  EXPECT_NE(findConnectionService(xml, &svc), 0);
}

TEST(UpnpSoap, AddPortMappingBodyIsPrintedIndented) {
  std::map<std::string, std::string> args{{"NewEnabled", "1"},
                                          {"NewExternalPort", "50000"},
                                          {"NewInternalClient", "10.0.0.2"},
                                          {"NewInternalPort", "4000"},
                                          {"NewLeaseDuration", "3600"},
                                          {"NewPortMappingDescription", "vp2p"},
                                          {"NewProtocol", "UDP"},
                                          {"NewRemoteHost", ""}};
  EXPECT_EQ(
      soapBody("AddPortMapping", kIp, args),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
      "    <s:Body>\n"
      "        <u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\n"
      "            <NewEnabled>1</NewEnabled>\n"
      "            <NewExternalPort>50000</NewExternalPort>\n"
      "            <NewInternalClient>10.0.0.2</NewInternalClient>\n"
      "            <NewInternalPort>4000</NewInternalPort>\n"
      "            <NewLeaseDuration>3600</NewLeaseDuration>\n"
      "            <NewPortMappingDescription>vp2p</NewPortMappingDescription>\n"
      "            <NewProtocol>UDP</NewProtocol>\n"
      "            <NewRemoteHost></NewRemoteHost>\n"
      "        </u:AddPortMapping>\n"
      "    </s:Body>\n"
      "</s:Envelope>\n");
  EXPECT_EQ(soapActionHeader(kIp, "GetExternalIPAddress"),
            std::string("\"") + kIp + "#GetExternalIPAddress\"");
}

TEST(UpnpSoap, AnswersThatAreRead) {
  const std::string ok =
      "<?xml version=\"1.0\"?><s:Envelope><s:Body><u:GetExternalIPAddressResponse>"
      "<NewExternalIPAddress>11.22.33.44</NewExternalIPAddress>"
      "</u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
  EXPECT_EQ(parseExternalIp(ok), "11.22.33.44");
  EXPECT_EQ(parseExternalIp("<e><b><r><NewExternalIPAddress/></r></b></e>"), "");
  EXPECT_EQ(parseExternalIp("<e><b/></e>"), "");
  EXPECT_EQ(parseExternalIp("no xml"), "");

  auto fault = [](const std::string& code) {
    return "<s:Envelope><s:Body><s:Fault><faultcode>s:Client</faultcode><detail><UPnPError>"
           "<errorCode>" +
           code + "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
  };
  EXPECT_EQ(parseFaultCode(fault("718")), "718");
  EXPECT_EQ(parseFaultCode(fault("501")), "501");
  EXPECT_EQ(parseFaultCode("<s:Envelope><s:Body><s:Fault/></s:Body></s:Envelope>"), "");
  EXPECT_EQ(parseFaultCode("Internal error"), "");
}

}  // namespace
}  // namespace p2p::net::upnp
