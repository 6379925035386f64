#!/usr/bin/env python3
"""A small Internet gateway for the UPnP tests: answers SSDP searches, serves a description of
an InternetGatewayDevice:1 with a WANIPConnection:1 service, and keeps a port-mapping table that
the service's actions read and change. Hostile modes spoil one answer on purpose.

  upnp_gateway.py --address A --http-port P [--mode M] [--mode-file PATH] [--add-delay SECONDS]
                  [--mapping PORT,CLIENT,ENABLED,DESC ...]

Modes: normal; huge (a description announced as 4 GB, 256 MiB of it sent); notxml; nested (a
description nested fifty thousand levels deep); soaperror (the mapping actions answer with an
errorCode); silent (the mapping actions are never answered); holdadd (AddPortMapping changes the
table but its answer waits until the mode is another); addlate (AddPortMapping is answered slowly, as
a slow gateway does: its status line at once, a header line a second for --add-delay seconds, which
keeps the client waiting past its own time-out, then the table changes and the answer ends). With
--mode-file the mode is read from that file at every request (so one gateway plays several rows of
a test).
Every action is printed as "ACTION name key=value ..." on standard output; GET /table prints
the mapping table, one "PORT PROTOCOL CLIENT INTERNALPORT ENABLED DESCRIPTION" a line.
"""
import argparse
import re
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SSDP_GROUP = "239.255.255.250"
IGD = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
WANIP = "urn:schemas-upnp-org:service:WANIPConnection:1"
CIF = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1"

DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>Python Test Gateway</friendlyName>
<manufacturer>Test Gateway Makers</manufacturer>
<manufacturerURL>http://makers.test/</manufacturerURL>
<modelName>PG-1</modelName>
<modelNumber>1.0</modelNumber>
<UDN>uuid:11111111-2222-3333-4444-555555555555</UDN>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<friendlyName>WAN Device</friendlyName>
<manufacturer>Inner Device Makers</manufacturer>
<modelName>WAN-inner</modelName>
<UDN>uuid:11111111-2222-3333-4444-555555555556</UDN>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<friendlyName>WAN Connection Device</friendlyName>
<UDN>uuid:11111111-2222-3333-4444-555555555557</UDN>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
"""

table = {}  # (port, protocol) -> dict
table_lock = threading.Lock()
options = None


def mode():
    if options.mode_file:
        try:
            with open(options.mode_file) as f:
                return f.read().strip() or options.mode
        except OSError:
            pass
    return options.mode


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def envelope(body):
    return ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>' + body +
            '</s:Body></s:Envelope>\r\n')


def answer(action, values):
    inner = "".join("<%s>%s</%s>" % (k, v, k) for k, v in values)
    return envelope('<u:%sResponse xmlns:u="%s">%s</u:%sResponse>' % (action, WANIP, inner, action))


def fault(code, text):
    return envelope('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
                    '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
                    '<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault>' % (code, text))


def entry_values(entry, with_key=False):
    values = []
    if with_key:
        values += [("NewRemoteHost", ""), ("NewExternalPort", entry["port"]), ("NewProtocol", entry["protocol"])]
    values += [("NewInternalPort", entry["internal_port"]), ("NewInternalClient", entry["client"]),
               ("NewEnabled", entry["enabled"]), ("NewPortMappingDescription", entry["description"]),
               ("NewLeaseDuration", entry["lease"])]
    return values


def act(action, args):
    """The answer body and HTTP status of one action, or None for no answer at all."""
    mapping_action = action in ("GetSpecificPortMappingEntry", "AddPortMapping", "DeletePortMapping")
    if mapping_action and mode() == "silent":
        return None
    if mapping_action and mode() == "soaperror":
        return fault(501, "Action Failed"), 500
    if action == "GetStatusInfo":
        return answer(action, [("NewConnectionStatus", "Connected"), ("NewLastConnectionError", "ERROR_NONE"),
                               ("NewUptime", "100")]), 200
    if action == "GetExternalIPAddress":
        return answer(action, [("NewExternalIPAddress", "198.51.100.1")]), 200
    if action == "GetConnectionTypeInfo":
        return answer(action, [("NewConnectionType", "IP_Routed"), ("NewPossibleConnectionTypes", "IP_Routed")]), 200
    key = (args.get("NewExternalPort", ""), args.get("NewProtocol", ""))
    with table_lock:
        if action == "GetSpecificPortMappingEntry":
            if key not in table:
                return fault(714, "NoSuchEntryInArray"), 500
            return answer(action, entry_values(table[key])), 200
        if action == "AddPortMapping":
            if key[1] not in ("TCP", "UDP"):
                return fault(402, "Invalid Args"), 500
            table[key] = {"port": key[0], "protocol": key[1], "internal_port": args.get("NewInternalPort", ""),
                          "client": args.get("NewInternalClient", ""), "enabled": args.get("NewEnabled", "1"),
                          "description": args.get("NewPortMappingDescription", ""),
                          "lease": args.get("NewLeaseDuration", "0")}
            return answer(action, []), 200
        if action == "DeletePortMapping":
            if key not in table:
                return fault(714, "NoSuchEntryInArray"), 500
            del table[key]
            return answer(action, []), 200
        if action == "GetGenericPortMappingEntry":
            entries = [table[k] for k in sorted(table)]
            index = int(args.get("NewPortMappingIndex", "0") or 0)
            if index >= len(entries):
                return fault(713, "SpecifiedArrayIndexInvalid"), 500
            return answer(action, entry_values(entries[index], True)), 200
    return fault(401, "Invalid Action"), 500


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *arguments):
        pass

    def send(self, status, body, content_type="text/xml"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def answer_late(self, action, args):
        try:
            self.wfile.write(b"HTTP/1.1 200 OK\r\n")
            self.wfile.flush()
            deadline = time.monotonic() + options.add_delay
            count = 0
            while time.monotonic() < deadline:
                time.sleep(min(1.0, max(0.0, deadline - time.monotonic())))
                count += 1
                self.wfile.write(b"X-Pending: %d\r\n" % count)
                self.wfile.flush()
        except OSError:
            pass
        # Made whether or not the client still listens: the gateway does not know it left.
        body, status = act(action, args)
        say("LATE %s NewExternalPort=%s" % (action, args.get("NewExternalPort", "")))
        data = body.encode()
        try:
            self.wfile.write(b"Content-Type: text/xml\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(data)
                             + data)
        except OSError:
            pass

    def do_GET(self):
        if self.path == "/table":
            with table_lock:
                lines = ["%s %s %s %s %s %s" % (e["port"], e["protocol"], e["client"], e["internal_port"],
                                                e["enabled"], e["description"]) for _, e in sorted(table.items())]
            self.send(200, "".join(line + "\n" for line in lines), "text/plain")
            return
        if self.path != "/rootDesc.xml":
            self.send(404, "")
            return
        say("GET " + self.path)
        spoil = mode()
        if spoil == "notxml":
            self.send(200, bytes(range(256)) * 64)
        elif spoil == "nested":
            depth = 50000
            self.send(200, "<root>" + "<device>" * depth + "</device>" * depth + "</root>")
        elif spoil == "huge":
            # Announced as 4 GB and sent until the reader gives up.
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", "4000000000")
            self.end_headers()
            chunk = b"<device>" + b" " * 65528
            try:
                for _ in range(4096):  # 256 MiB, then the connection closes
                    self.wfile.write(chunk)
            except OSError:
                pass
        else:
            self.send(200, DESCRIPTION)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length).decode(errors="replace")
        action = (self.headers.get("SOAPAction", "").strip('"').split("#") + [""])[1]
        args = dict(re.findall(r"<(New\w+)>([^<]*)</New\w+>", body))
        say("ACTION %s %s" % (action, " ".join("%s=%s" % kv for kv in sorted(args.items()))))
        if action == "AddPortMapping" and mode() == "addlate":
            self.answer_late(action, args)
            return
        result = act(action, args)
        if result is None:
            time.sleep(3600)
            return
        if action == "AddPortMapping" and mode() == "holdadd":
            say("HELD %s NewExternalPort=%s" % (action, args.get("NewExternalPort", "")))
            for _ in range(600):
                if mode() != "holdadd":
                    break
                time.sleep(0.1)
        self.send(result[1], result[0])


def ssdp(address, http_port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", 1900))
    membership = struct.pack("4s4s", socket.inet_aton(SSDP_GROUP), socket.inet_aton(address))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    while True:
        data, sender = sock.recvfrom(4096)
        text = data.decode(errors="replace")
        if not text.startswith("M-SEARCH"):
            continue
        match = re.search(r"^ST:\s*(.+?)\s*$", text, re.M | re.I)
        st = match.group(1) if match else ""
        if st not in (IGD, WANIP, CIF, "ssdp:all", "upnp:rootdevice"):
            continue
        say("SEARCH " + st)
        reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\n"
                 "USN: uuid:11111111-2222-3333-4444-555555555555::%s\r\nEXT:\r\nSERVER: Test/1.0 UPnP/1.0 Gateway/1.0\r\n"
                 "LOCATION: http://%s:%d/rootDesc.xml\r\n\r\n" % (st, st, address, http_port))
        sock.sendto(reply.encode(), sender)


def main():
    global options
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--http-port", type=int, required=True)
    parser.add_argument("--mode", default="normal",
                        choices=["normal", "huge", "notxml", "nested", "soaperror", "silent", "holdadd", "addlate"])
    parser.add_argument("--mode-file")
    parser.add_argument("--add-delay", type=float, default=2.0)
    parser.add_argument("--mapping", action="append", default=[])
    options = parser.parse_args()
    for item in options.mapping:
        port, client, enabled, description = item.split(",", 3)
        table[(port, "TCP")] = {"port": port, "protocol": "TCP", "internal_port": port, "client": client,
                                "enabled": enabled, "description": description, "lease": "0"}
    threading.Thread(target=ssdp, args=(options.address, options.http_port), daemon=True).start()
    server = ThreadingHTTPServer((options.address, options.http_port), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
