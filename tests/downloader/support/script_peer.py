#!/usr/bin/python3
"""A loopback peer that plays a script of bytes, for the connection layer's and the HTTP client's
tests. It listens on 127.0.0.1 (port 0 unless --port), prints "port N", then serves connections
one after another (--connections, 0 for no end), playing the actions on each:

  text:T      send T, with \\r, \\n, \\b and \\xHH escapes
  fill:N:C    send N bytes of character C, in writes of 64 KiB
  chunked:N   send a chunked body of N bytes in chunks of 64 KiB, then the last chunk
  sleep:MS    pause
  request     read an HTTP request head; print "> " and each of its lines
  read:N      read N bytes; print "read " and their hex
  drain       read until the peer closes; print "closed"
  close       end the connection (also done after the last action)

Standard output is flushed after every line; the program ends when its input closes."""
import os
import socket
import sys
import threading
import time


def unescape(text):
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1")


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def serve(connection, actions):
    pending = b""
    for action in actions:
        kind, _, argument = action.partition(":")
        if kind == "text":
            connection.sendall(unescape(argument))
        elif kind == "fill":
            count, _, character = argument.partition(":")
            block = character.encode("latin-1") * 65536
            left = int(count)
            while left > 0:
                connection.sendall(block[:min(left, len(block))])
                left -= min(left, len(block))
        elif kind == "chunked":
            left = int(argument)
            while left > 0:
                size = min(left, 65536)
                connection.sendall(b"%x\r\n" % size + b"c" * size + b"\r\n")
                left -= size
            connection.sendall(b"0\r\n\r\n")
        elif kind == "sleep":
            time.sleep(int(argument) / 1000.0)
        elif kind == "request":
            while b"\r\n\r\n" not in pending:
                data = connection.recv(4096)
                if not data:
                    break
                pending += data
            head, _, pending = pending.partition(b"\r\n\r\n")
            for line in head.split(b"\r\n"):
                say("> " + line.decode("latin-1"))
        elif kind == "read":
            wanted = int(argument)
            while len(pending) < wanted:
                data = connection.recv(4096)
                if not data:
                    break
                pending += data
            say("read " + pending[:wanted].hex())
            pending = pending[wanted:]
        elif kind == "drain":
            while connection.recv(4096):
                pass
            say("closed")
        elif kind == "close":
            break
    connection.close()


def watch_input():
    sys.stdin.read()
    os._exit(0)


def main():
    arguments = sys.argv[1:]
    connections = 1
    port = 0
    while arguments and arguments[0].startswith("--"):
        option = arguments.pop(0)
        if option == "--connections":
            connections = int(arguments.pop(0))
        elif option == "--port":
            port = int(arguments.pop(0))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    say("port %d" % listener.getsockname()[1])
    # The test ends us by closing our input.
    threading.Thread(target=watch_input, daemon=True).start()
    served = 0
    while connections == 0 or served < connections:
        try:
            connection, _ = listener.accept()
        except OSError:
            break
        served += 1
        try:
            serve(connection, arguments)
        except OSError:
            connection.close()
    # Stay until the test closes our input, so that it reads every line first.
    threading.Event().wait()


if __name__ == "__main__":
    main()
