#!/usr/bin/python3
"""A raw peer that plays one chosen row: most break the wire protocol one way, for the engine's
hostile-peer tests; "holds-requests" and "serves-late" are plain seeders for its rule tests.

    hostile_peer.py ROW --info-hash HEX --pieces N [--peer-id HEX] [--our-port P]
                    [--connections N] [--source FILE --piece-length L]

It listens on 127.0.0.1, prints "port N", and plays ROW on every connection it accepts (the
session under test connects to it). Lines it prints: "closed" when the session ends a connection,
"open" when the connection outlived the row's wait, "request P,B,L" for each request read,
"have P", "cancel P,B,L", "served", "piece P,B,L" for a block served, "sent N" (requests), "sent half", "flooded", "closed after S"
(seconds since accept). Messages are
made from the wire tables below and nothing else; every number on the wire is unsigned 32-bit
big-endian. Standard output is flushed after every line; the program ends when its input
closes."""
import argparse
import os
import socket
import struct
import sys
import threading
import time

HANDSHAKE_LENGTH = 68
PROTOCOL = b"BitTorrent protocol"
CHOKE, UNCHOKE, INTERESTED, NOT_INTERESTED, HAVE, BITFIELD, REQUEST, PIECE, CANCEL = range(9)
MAX_MESSAGE = 131072
# How long a row that expects the connection to stay waits before saying "open".
QUIET_SECONDS = 3
FLOOD_SECONDS = 20


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def word(value):
    return struct.pack(">I", value & 0xFFFFFFFF)


def message(ident, payload=b""):
    return word(len(payload) + 1) + bytes([ident]) + payload


def handshake(info_hash, peer_id):
    return bytes([19]) + PROTOCOL + bytes(8) + info_hash + peer_id


def full_bitfield(pieces):
    bits = bytearray((pieces + 7) // 8)
    for piece in range(pieces):
        bits[piece // 8] |= 0x80 >> (piece % 8)
    return bytes(bits)


class Wire:
    def __init__(self, connection):
        self.connection = connection
        self.pending = b""

    def read(self, count):
        while len(self.pending) < count:
            data = self.connection.recv(65536)
            if not data:
                raise EOFError
            self.pending += data
        taken, self.pending = self.pending[:count], self.pending[count:]
        return taken

    def message(self):
        """(id, payload), or (None, b"") for a keep-alive."""
        length = struct.unpack(">I", self.read(4))[0]
        if length == 0:
            return None, b""
        body = self.read(length)
        return body[0], body[1:]

    def until(self, wanted):
        while True:
            ident, payload = self.message()
            if ident == wanted:
                return payload

    def drain(self):
        try:
            while self.connection.recv(65536):
                pass
        except OSError:
            pass
        say("closed")

    def quiet(self):
        """Reads for a while; "open" when the session kept the connection."""
        self.connection.settimeout(QUIET_SECONDS)
        end = time.monotonic() + QUIET_SECONDS
        try:
            while time.monotonic() < end:
                if not self.connection.recv(65536):
                    say("closed")
                    return
        except socket.timeout:
            pass
        hold_open()


def hold_open():
    """The session's close is the only end of the connection the test may see."""
    say("open")
    time.sleep(600)


def triple(payload):
    return struct.unpack(">III", payload[:12])


def greet(wire, args, peer_id=None, bitfield=True):
    wire.connection.sendall(handshake(args.info_hash, peer_id or args.peer_id))
    wire.read(HANDSHAKE_LENGTH)
    if bitfield:
        wire.connection.sendall(message(BITFIELD, full_bitfield(args.pieces)))


def closing(prefix_bytes, **greeting):
    def row(wire, args):
        greet(wire, args, **greeting)
        wire.connection.sendall(prefix_bytes(args))
        wire.drain()
    return row


def wait_have(wire):
    piece = struct.unpack(">I", wire.until(HAVE)[:4])[0]
    say("have %d" % piece)
    return piece


def request_then_good(bad):
    """Interested, wait until the session has a piece, send the bad request and then a good
    one; the good one must be served on the same connection."""
    def row(wire, args):
        greet(wire, args, bitfield=False)
        wire.connection.sendall(message(INTERESTED))
        piece = wait_have(wire)
        wire.connection.sendall(message(REQUEST, bad(args, piece)))
        wire.connection.sendall(message(REQUEST, word(piece) + word(0) + word(16384)))
        try:
            while True:
                ident, payload = wire.message()
                if ident == PIECE:
                    say("piece %d,%d,%d" % (*triple(payload)[:2], len(payload) - 8))
                    break
        except EOFError:
            say("closed")
            return
        wire.quiet()
    return row


def queued_requests(count):
    """Never reads, so the session's sending stalls; the stalling requests are cancelled, then
    `count` distinct requests arrive at once and all stay queued."""
    def row(wire, args):
        wire.connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        greet(wire, args, bitfield=False)
        wire.connection.sendall(message(INTERESTED))
        piece = wait_have(wire)
        stalling = [word(piece) + word(0) + word(MAX_MESSAGE - i) for i in range(200)]
        wire.connection.sendall(b"".join(message(REQUEST, r) for r in stalling))
        time.sleep(1)
        wire.connection.sendall(b"".join(message(CANCEL, r) for r in stalling))
        time.sleep(0.5)
        burst = [word(piece) + word(i) + word(16384) for i in range(count)]
        wire.connection.sendall(b"".join(message(REQUEST, r) for r in burst))
        say("sent %d" % count)
        # Still not reading: the test asks the session whether it kept the connection.
        time.sleep(600)
    return row


def requests_in_order(wire, args):
    """Stalls the session's sending as queued_requests does, then asks for (1,0), (0,16384) and
    (0,0) at once and reads: prints "piece P,B,L" for each 16384-byte block served."""
    wire.connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    greet(wire, args, bitfield=False)
    wire.connection.sendall(message(INTERESTED))
    wire.until(UNCHOKE)
    stalling = [word(0) + word(0) + word(MAX_MESSAGE - i) for i in range(200)]
    wire.connection.sendall(b"".join(message(REQUEST, r) for r in stalling))
    time.sleep(1)
    wire.connection.sendall(b"".join(message(CANCEL, r) for r in stalling))
    time.sleep(0.5)
    wire.connection.sendall(b"".join(message(REQUEST, word(p) + word(b) + word(16384))
                                     for p, b in ((1, 0), (0, 16384), (0, 0))))
    time.sleep(0.5)
    served = 0
    while served < 3:
        ident, payload = wire.message()
        if ident == PIECE and len(payload) - 8 == 16384:
            say("piece %d,%d,%d" % (*triple(payload)[:2], len(payload) - 8))
            served += 1
    hold_open()


def request_while_choked(wire, args):
    greet(wire, args, bitfield=False)
    wire.connection.sendall(message(INTERESTED) + message(REQUEST, word(0) + word(0) + word(16384)))
    wire.connection.settimeout(QUIET_SECONDS)
    end = time.monotonic() + QUIET_SECONDS
    try:
        while time.monotonic() < end:
            ident, payload = wire.message()
            if ident == PIECE:
                say("piece %d,%d,%d" % (*triple(payload)[:2], len(payload) - 8))
                return
    except socket.timeout:
        pass
    except EOFError:
        say("closed")
        return
    hold_open()


def unrequested_block(wire, args):
    greet(wire, args, bitfield=False)
    wire.connection.sendall(message(PIECE, word(0) + word(0) + os.urandom(16384)))
    wire.quiet()


def seeding(wire, args, answer):
    """Greets as a seeder, unchokes, and hands every message to `answer` until the end."""
    greet(wire, args)
    wire.connection.sendall(message(UNCHOKE))
    try:
        while True:
            answer(*wire.message())
    except (EOFError, OSError):
        say("closed")


def wrong_data(wire, args):
    def answer(ident, payload):
        if ident == REQUEST:
            piece, begin, length = triple(payload)
            wire.connection.sendall(message(PIECE, word(piece) + word(begin) + os.urandom(length)))
    seeding(wire, args, answer)


def keep_alives_only(wire):
    try:
        while True:
            time.sleep(1)
            wire.connection.sendall(word(0))
    except OSError:
        say("closed")


def half_block(wire, args):
    greet(wire, args)
    wire.connection.sendall(message(UNCHOKE))
    piece, begin, length = triple(wire.until(REQUEST))
    wire.connection.sendall(word(length + 9) + bytes([PIECE]) + word(piece) + word(begin) + bytes(length // 2))
    say("sent half")
    keep_alives_only(wire)


def no_handshake(wire, args):
    start = time.monotonic()
    try:
        while wire.connection.recv(65536):
            pass
    except OSError:
        pass
    say("closed after %d" % int(time.monotonic() - start))


def choke_outstanding(wire, args):
    greet(wire, args)
    wire.connection.sendall(message(UNCHOKE))
    for _ in range(3):
        say("request %d,%d,%d" % triple(wire.until(REQUEST)))
    wire.connection.sendall(message(CHOKE))
    keep_alives_only(wire)


def choke_flood(wire, args):
    """A seeder that alternates choke and unchoke as fast as the session reads them for
    FLOOD_SECONDS, never serving, and reads whatever it is sent; then prints "flooded"."""
    greet(wire, args)
    threading.Thread(target=wire.drain, daemon=True).start()
    pairs = (message(CHOKE) + message(UNCHOKE)) * 1000
    end = time.monotonic() + FLOOD_SECONDS
    while time.monotonic() < end:
        wire.connection.sendall(pairs)
    say("flooded")
    hold_open()


def same_peer_id(wire, args):
    """Stays greeted on the session's connection and dials the session with the same id."""
    greet(wire, args, bitfield=False)
    second = socket.create_connection(("127.0.0.1", args.our_port))
    other = Wire(second)
    second.sendall(handshake(args.info_hash, args.peer_id))
    other.drain()
    wire.quiet()


def holds_requests(wire, args):
    """A seeder that never serves: prints every request and cancel it gets."""
    def answer(ident, payload):
        if ident in (REQUEST, CANCEL):
            say("%s %d,%d,%d" % (("request" if ident == REQUEST else "cancel"), *triple(payload)))
    seeding(wire, args, answer)


def serves_late(wire, args):
    """A seeder that serves its first request a second late, with the source's bytes."""
    greet(wire, args)
    wire.connection.sendall(message(UNCHOKE))
    piece, begin, length = triple(wire.until(REQUEST))
    say("request %d,%d,%d" % (piece, begin, length))
    time.sleep(1)
    with open(args.source, "rb") as source:
        source.seek(piece * args.piece_length + begin)
        block = source.read(length)
    wire.connection.sendall(message(PIECE, word(piece) + word(begin) + block))
    say("served")
    wire.drain()


ROWS = {
    "holds-requests": holds_requests,
    "serves-late": serves_late,
    "have-6-bytes": closing(lambda a: word(6) + bytes([HAVE]) + word(0) + b"\0"),
    "have-piece-count": closing(lambda a: message(HAVE, word(a.pieces))),
    "bitfield-short": closing(lambda a: message(BITFIELD, bytes((a.pieces + 7) // 8 - 1)), bitfield=False),
    "message-131073": closing(lambda a: word(MAX_MESSAGE + 1)),
    "length-ffffffff": closing(lambda a: word(0xFFFFFFFF)),
    "id-9": closing(lambda a: message(9)),
    "wrong-info-hash": lambda w, a: (w.connection.sendall(handshake(bytes(20), a.peer_id)), w.drain()),
    "own-peer-id": closing(lambda a: b""),
    "same-peer-id": same_peer_id,
    "request-0x80000000": request_then_good(lambda a, p: word(p) + word(0) + word(0x80000000)),
    "request-past-2^32": request_then_good(lambda a, p: word(p) + word(0xFFFFFFF0) + word(16)),
    "requests-2000": queued_requests(2000),
    "requests-2001": queued_requests(2001),
    "requests-in-order": requests_in_order,
    "request-while-choked": request_while_choked,
    "unrequested-block": unrequested_block,
    "wrong-data": wrong_data,
    "half-block": half_block,
    "no-handshake": no_handshake,
    "choke-outstanding": choke_outstanding,
    "choke-flood": choke_flood,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("row", choices=sorted(ROWS))
    parser.add_argument("--info-hash", required=True)
    parser.add_argument("--pieces", type=int, required=True)
    # One id a process, so that peers started side by side are different peers.
    parser.add_argument("--peer-id", default=(b"-HP-" + os.urandom(16)).hex())
    parser.add_argument("--our-port", type=int, default=0)
    parser.add_argument("--connections", type=int, default=1)
    parser.add_argument("--source", default="")
    parser.add_argument("--piece-length", type=int, default=0)
    args = parser.parse_args()
    args.info_hash = bytes.fromhex(args.info_hash)
    args.peer_id = bytes.fromhex(args.peer_id)
    play = ROWS[args.row]

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if args.row.startswith("requests-"):
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    say("port %d" % listener.getsockname()[1])

    def accept_all():
        for _ in range(args.connections):
            connection, _ = listener.accept()

            def run(connection=connection):
                try:
                    play(Wire(connection), args)
                except (EOFError, OSError):
                    say("closed")
                finally:
                    connection.close()
            threading.Thread(target=run, daemon=True).start()

    threading.Thread(target=accept_all, daemon=True).start()
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
