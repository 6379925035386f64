#!/usr/bin/env python3
"""An HTTP server on 127.0.0.1 for answers that ordinary servers do not give.

Prints its port on the first line of standard output and serves until standard input closes
(its parent has gone) or two minutes have passed. With "--tls CERT KEY" it speaks HTTPS.
"""
import http.server
import socketserver
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def send_plain(self, status, body, extra=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def answer(self):
        path = self.path
        if path == "/bad":
            self.send_plain(400, b"bad request")
        elif path == "/forbidden":
            self.send_plain(403, b"no")
        elif path == "/teapot":
            self.send_plain(418, b"teapot")
        elif path == "/huge":
            # Larger than any 32-bit length; the body is never sent.
            self.send_response(200)
            self.send_header("Content-Length", "3000000000")
            self.end_headers()
        elif path == "/lower":
            self.wfile.write(b"HTTP/1.0 200 OK\r\ncontent-length: 5\r\nlast-modified: Tue, 01 Dec 2026 10:00:00 GMT\r\n\r\n")
            if self.command != "HEAD":
                self.wfile.write(b"lower")
        elif path == "/banner":
            # Another protocol's greeting on the HTTP port: no status line at all.
            self.wfile.write(b"SSH-2.0-not-a-web-server\r\n")
        elif path == "/nostatus":
            self.wfile.write(b"HTTP/1.1 OK\r\nContent-Length: 2\r\n\r\nok")
        elif path == "/redirect":
            self.send_plain(302, b"", [("Location", "/target")])
        elif path == "/target":
            self.send_plain(200, b"the redirect target")
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            time.sleep(30)
        elif path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", str(1000 * 1024))
            self.end_headers()
            try:
                for _ in range(1000):
                    self.wfile.write(b"s" * 1024)
                    self.wfile.flush()
                    time.sleep(0.02)
            except OSError:
                pass
        elif path == "/echo":
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length) if length else b""
            text = "%s\n" % self.command
            for name in ("Range", "Cookie", "If-Modified-Since", "Content-type"):
                if name in self.headers:
                    text += "%s: %s\n" % (name, self.headers[name])
            text += "body=%r\n" % body
            self.send_plain(200, text.encode())
        else:
            self.send_plain(404, b"missing")

    do_GET = answer
    do_HEAD = answer
    do_POST = answer


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    watcher = threading.Thread(target=sys.stdin.read, daemon=True)
    watcher.start()
    watcher.join(120)


if __name__ == "__main__":
    main()
