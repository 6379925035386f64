#!/usr/bin/env python3
"""A proxy on 127.0.0.1 in front of a test's web server that spoils some of its answers.

  fault_proxy.py UPSTREAM_PORT MODE WHICH LOG

MODE, for the requests WHICH names (a number N: the first N; "N-": the N-th and every later one;
or a list "0,1,4" of request numbers counted from 0; the others pass unchanged):
  shift  the answer's Content-Range starts one byte later than the server said
  drop   the connection closes halfway through the body
  flip   one byte of the body is inverted
  stall  nothing is answered until the client gives up
  416    every range is refused with 416 Range Not Satisfiable, without asking the server
  whole  the Range header is not passed on, so the server answers 200 with the whole file
  flipat:PATH:OFFSET[:COUNT]
         the byte at OFFSET of the file at PATH is inverted in the answers that carry it (in the
         first COUNT of them only, when given)
  swapat:PATH:OFFSET:COUNT:FILE
         the first COUNT answers for PATH that carry its byte at OFFSET carry FILE's bytes of the
         same range instead (another version of the file, as a cache may hold)
  hold:PATH
         the request waits until the file PATH exists (two minutes at most), then passes unchanged
  pass   nothing is spoiled

Every request is logged to LOG as "MILLISECONDS PATH RANGE" (a monotonic clock) when it arrives.
Prints its port on the first line of standard output and serves until standard input closes.
"""
import http.client
import http.server
import os
import socketserver
import sys
import threading
import time

UPSTREAM, MODE, LOG = int(sys.argv[1]), sys.argv[2], sys.argv[4]
FLIP_AT = None
if MODE.startswith("flipat:"):
    spot = MODE.split(":")
    FLIP_AT = [spot[1], int(spot[2]), int(spot[3]) if len(spot) > 3 else -1]  # path, offset, answers left
    MODE = "flipat"
SWAP_AT = None
if MODE.startswith("swapat:"):
    spot = MODE.split(":", 4)
    SWAP_AT = [spot[1], int(spot[2]), int(spot[3]), open(spot[4], "rb").read()]  # path, offset, left, bytes
    MODE = "swapat"
HOLD_UNTIL = None
if MODE.startswith("hold:"):
    HOLD_UNTIL = MODE[len("hold:"):]
    MODE = "hold"
FROM = int(sys.argv[3][:-1]) if sys.argv[3].endswith("-") else None
WHICH = (set() if FROM is not None else
         set(int(x) for x in sys.argv[3].split(",")) if "," in sys.argv[3] else set(range(int(sys.argv[3]))))
lock = threading.Lock()
seen = [0]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        wanted = self.headers.get("Range", "-")
        with lock:
            number = seen[0]
            seen[0] += 1
            with open(LOG, "a") as log:
                log.write("%d %s %s\n" % (int(time.monotonic() * 1000), self.path, wanted))
        spoil = (number in WHICH or (FROM is not None and number >= FROM)) and MODE != "pass"
        if spoil and MODE == "hold":
            deadline = time.monotonic() + 120
            while not os.path.exists(HOLD_UNTIL) and time.monotonic() < deadline:
                time.sleep(0.02)
        if spoil and MODE == "stall":
            # Hold the connection silent until the client closes it.
            self.connection.settimeout(120)
            try:
                while self.connection.recv(1):
                    pass
            except OSError:
                pass
            return
        if spoil and MODE == "416":
            self.send_response(416)
            self.send_header("Content-Range", "bytes */0")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        upstream = http.client.HTTPConnection("127.0.0.1", UPSTREAM, timeout=30)
        headers = {"Range": wanted} if wanted != "-" and not (spoil and MODE == "whole") else {}
        upstream.request("GET", self.path, headers=headers)
        answer = upstream.getresponse()
        body = answer.read()
        self.send_response(answer.status)
        for name, value in answer.getheaders():
            if name.lower() in ("content-length", "connection", "server", "date"):
                continue
            if name.lower() == "content-range" and spoil and MODE == "shift":
                unit, rest = value.split(" ", 1)
                span, total = rest.split("/")
                first, last = (int(x) for x in span.split("-"))
                value = "%s %d-%d/%s" % (unit, first + 1, last + 1, total)
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if spoil and MODE == "flipat" and self.path == FLIP_AT[0] and body:
            first = 0
            if answer.status == 206:
                first = int(answer.getheader("Content-Range").split(" ", 1)[1].split("-")[0])
            at = FLIP_AT[1] - first
            with lock:
                carried = 0 <= at < len(body) and FLIP_AT[2] != 0
                if carried:
                    FLIP_AT[2] -= 1
            if carried:
                body = body[:at] + bytes([body[at] ^ 0xFF]) + body[at + 1:]
        if spoil and MODE == "swapat" and self.path == SWAP_AT[0] and body:
            first = 0
            if answer.status == 206:
                first = int(answer.getheader("Content-Range").split(" ", 1)[1].split("-")[0])
            with lock:
                carried = first <= SWAP_AT[1] < first + len(body) and SWAP_AT[2] != 0
                if carried:
                    SWAP_AT[2] -= 1
            if carried:
                body = SWAP_AT[3][first:first + len(body)]
        if spoil and MODE == "flip" and body:
            middle = len(body) // 2
            body = body[:middle] + bytes([body[middle] ^ 0xFF]) + body[middle + 1:]
        if spoil and MODE == "drop":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            return
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
