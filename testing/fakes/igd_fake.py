#!/usr/bin/env python3
"""Fake of a home router's port-mapping service (an Internet gateway device)
on loopback, for the answers a real router does not give on demand.

    igd_fake.py [common options]

SSDP: a UDP socket on the service port's number answers each "M-SEARCH *
HTTP/1.1" datagram as /__control/ssdp says (default: "HTTP/1.1 200 OK"
with LOCATION http://<host>:<port>/rootDesc.xml).

Service routes:
    GET  /rootDesc.xml    a device description: InternetGatewayDevice >
                          WANDevice > WANConnectionDevice with one
                          WANIPConnection:1 service whose controlURL is
                          "control_url" (default /ctl/IPConn); "pad" adds that
                          many bytes of comment to the document
    POST /ctl/IPConn      SOAP, by the SOAPAction header's action:
        GetExternalIPAddress  NewExternalIPAddress = "external_ip"
                              (default 11.22.33.44)
        AddPortMapping        the next of "add_faults" (UPnP error codes,
                              each answered 500 with a SOAP fault) is used
                              up; none left: 200

Control routes beyond the common ones (see fakebase.py):
    GET  /__control/ssdp   {"port": the SSDP port, "searches": datagrams
                           received, as text}
    POST /__control/ssdp   {"location": text or null (no LOCATION header),
                           "status": status line (default "200 OK"),
                           "silent": true (no answer), "forge_first": true
                           (an answer from 127.0.0.2 comes first, with
                           LOCATION http://127.0.0.2:<port>/rootDesc.xml)}
    POST /__control/igd    {"control_url", "external_ip", "add_faults",
                           "pad"}; keys not given keep their values
"""

import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fakebase  # noqa: E402

DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">{pad}<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>{control}</controlURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device></root>
"""

FAULT = """<?xml version="1.0"?>
<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><s:Fault>
<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>
<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>{code}</errorCode>
<errorDescription>error</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>
"""


def soap_ok(action, inner):
    return ('<?xml version="1.0"?>\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
            '<s:Body><u:%sResponse xmlns:u="urn:schemas-upnp-org:service:WANIPConnection:1">%s'
            '</u:%sResponse></s:Body></s:Envelope>\n' % (action, inner, action))


def main():
    args = fakebase.FakeServer.argument_parser("fake gateway device").parse_args()
    server = fakebase.FakeServer(args)
    lock = threading.Lock()
    state = {"control_url": "/ctl/IPConn", "external_ip": "11.22.33.44", "add_faults": [],
             "pad": 0}
    ssdp = {"location": "", "status": "200 OK", "silent": False, "forge_first": False}
    udp = {"port": 0, "searches": []}

    def port():
        return server.server.server_address[1]

    def responder():
        while server.server is None:
            time.sleep(0.01)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((args.host, port()))
        forger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        forger.bind(("127.0.0.2", 0))
        with lock:
            udp["port"] = port()
        while True:
            data, peer = s.recvfrom(4096)
            with lock:
                udp["searches"].append(data.decode("latin-1"))
                conf = dict(ssdp)
            if conf["silent"] or not data.startswith(b"M-SEARCH * HTTP/1.1\r\n"):
                continue
            if conf["forge_first"]:
                forger.sendto(("HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n"
                               "LOCATION: http://127.0.0.2:%d/rootDesc.xml\r\n\r\n"
                               % port()).encode(), peer)
                time.sleep(0.05)
            answer = "HTTP/1.1 %s\r\nST: upnp:rootdevice\r\n" % conf["status"]
            location = conf["location"]
            if location == "":
                location = "http://%s:%d/rootDesc.xml" % (args.host, port())
            if location is not None:
                answer += "LOCATION: %s\r\n" % location
            s.sendto((answer + "\r\n").encode(), peer)

    threading.Thread(target=responder, daemon=True).start()

    @server.control_route("GET", "/__control/ssdp")
    def get_ssdp(req):
        with lock:
            return fakebase.json_response(dict(udp))

    @server.control_route("POST", "/__control/ssdp")
    def set_ssdp(req):
        with lock:
            ssdp.update({"location": "", "status": "200 OK", "silent": False,
                         "forge_first": False})
            ssdp.update(req.json())
            udp["searches"] = []
        return fakebase.json_response({"ok": True})

    @server.control_route("POST", "/__control/igd")
    def set_igd(req):
        with lock:
            state.update(req.json())
        return fakebase.json_response({"ok": True})

    @server.route("GET", "/rootDesc.xml")
    def description(req):
        with lock:
            pad = "<!--%s-->" % ("x" * state["pad"]) if state["pad"] else ""
            text = DESCRIPTION.format(pad=pad, control=state["control_url"])
        return fakebase.Response(200, text.encode(), content_type="text/xml")

    @server.route("POST", "/ctl/IPConn")
    def control(req):
        action = (req.header("SOAPAction") or "").strip('"').rpartition("#")[2]
        with lock:
            if action == "GetExternalIPAddress":
                body = soap_ok(action, "<NewExternalIPAddress>%s</NewExternalIPAddress>"
                               % state["external_ip"])
                return fakebase.Response(200, body.encode(), content_type="text/xml")
            if action == "AddPortMapping":
                if state["add_faults"]:
                    code = state["add_faults"].pop(0)
                    return fakebase.Response(500, FAULT.format(code=code).encode(),
                                             content_type="text/xml")
                return fakebase.Response(200, soap_ok(action, "").encode(),
                                         content_type="text/xml")
        return fakebase.Response(500, FAULT.format(code=401).encode(), content_type="text/xml")

    server.run()


if __name__ == "__main__":
    main()
