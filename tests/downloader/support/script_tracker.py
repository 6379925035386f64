#!/usr/bin/python3
"""A loopback tracker of scripted answers, or a logging proxy in front of a real tracker, for the
tracker client's tests. It listens on 127.0.0.1, prints "port N", and writes every request line
to the --log file (flushed at once). Requests are answered in turn by the answers given; the
last one answers every later request:

  STATUS:BODY     that status and body (with \\r, \\n and \\xHH escapes), with its length
  hang            read the request and answer nothing until the client closes
  length:N        a 200 head announcing N bytes, a few bytes of body, then nothing
  compact:N       a 200 answer whose "peers" is a compact string of N bytes
  distinct:N:R    a 200 answer of N different compact peers (127.1.x.y), each R times over
  proxy:PORT      pass the request to 127.0.0.1:PORT and its answer back

The program ends when its input closes."""
import os
import socket
import sys
import threading

lock = threading.Lock()
answers = []
served = [0]
log_path = None


def unescape(text):
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1")


def log(line):
    with lock:
        with open(log_path, "a") as out:
            out.write(line + "\n")


def next_answer():
    with lock:
        index = min(served[0], len(answers) - 1)
        served[0] += 1
        return answers[index]


def read_head(connection):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def respond(connection, status, body):
    connection.sendall(b"HTTP/1.0 %d Scripted\r\nContent-Length: %d\r\n\r\n" % (status, len(body)) + body)


def serve(connection):
    try:
        head = read_head(connection)
        log(head.split(b"\r\n", 1)[0].decode("latin-1"))
        answer = next_answer()
        kind, _, argument = answer.partition(":")
        if answer == "hang":
            while connection.recv(4096):
                pass
        elif kind == "length":
            connection.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\nd5:peers" % int(argument))
            while connection.recv(4096):
                pass
        elif kind == "compact":
            count = int(argument)
            respond(connection, 200, b"d5:peers%d:" % count + b"\x7f\x00\x00\x01\x1a\xe1" * (count // 6) + b"e")
        elif kind == "distinct":
            count, repeats = (int(part) for part in argument.split(":"))
            one = b"".join(bytes([127, 1, i >> 8 & 255, i & 255]) + (7000).to_bytes(2, "big") for i in range(count))
            peers = one * repeats
            respond(connection, 200, b"d8:intervali1800e5:peers%d:" % len(peers) + peers + b"e")
        elif kind == "proxy":
            upstream = socket.create_connection(("127.0.0.1", int(argument)))
            upstream.sendall(head)
            while True:
                chunk = upstream.recv(65536)
                if not chunk:
                    break
                connection.sendall(chunk)
            upstream.close()
        else:
            respond(connection, int(kind), unescape(argument))
    except OSError:
        pass
    connection.close()


def watch_input():
    sys.stdin.read()
    os._exit(0)


def main():
    global log_path
    arguments = sys.argv[1:]
    if len(arguments) < 3 or arguments[0] != "--log":
        sys.exit("usage: script_tracker.py --log FILE ANSWER...")
    log_path = arguments[1]
    answers.extend(arguments[2:])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    sys.stdout.write("port %d\n" % listener.getsockname()[1])
    sys.stdout.flush()
    threading.Thread(target=watch_input, daemon=True).start()
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection,), daemon=True).start()


if __name__ == "__main__":
    main()
