#!/usr/bin/env python3
# The floor of the engine's receive pace: only what the connection layer's rules require, with
# nothing of a peer wire, a session or a storage. Each of N loopback connections has a sender
# that writes as fast as the socket takes (so the receiver is never short of data), and a
# receiver whose sockets have the layer's receive buffer (8192, the first buffer size a profile
# gives); it makes three passes, one non-blocking recv of at most 8192 bytes from each socket a
# pass, then sleeps 10 ms, as the network thread does once its phases have no waiting left.
# Prints the seconds it takes to receive MIB MiB in all, beside the ceiling the benchmark uses
# (three full reads a connection a pass). With BACKLOG, each sender sends only 16 KiB blocks
# asked for, and the receiver keeps that many asked for a connection, asking again once a
# 10 ms pass (the session's step) sees a block in: the peer wire's request pipeline, at the
# profile's backlog (5), with a peer that answers at once.
#   bench/downloader/receive_pace_floor.py MIB CONNECTIONS [BACKLOG]
import socket, sys, threading, time

mib, connections = int(sys.argv[1]), int(sys.argv[2])
backlog = int(sys.argv[3]) if len(sys.argv) > 3 else 0
block_size = 16384
total = mib * 1024 * 1024
receive_size = 8192
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(connections)
port = listener.getsockname()[1]
done = threading.Event()

def send(peer):
    block = b"x" * (block_size if backlog else 65536)
    try:
        while not done.is_set():
            if backlog:
                asked = peer.recv(64)
                if not asked:
                    break
                for _ in asked:
                    peer.sendall(block)
            else:
                peer.sendall(block)
    except OSError:
        pass
    peer.close()

receivers = []
for _ in range(connections):
    # The buffer is set before the connect, as the layer sets it on each socket it makes.
    receiver = socket.socket()
    receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_size)
    receiver.connect(("127.0.0.1", port))
    receiver.setblocking(False)
    receivers.append(receiver)
    threading.Thread(target=send, args=(listener.accept()[0],), daemon=True).start()
received = 0
pending = [0] * connections  # bytes of the current block of each connection
start = time.monotonic()
if backlog:
    for s in receivers:
        s.send(b"r" * backlog)
while received < total:
    for _ in range(3):
        for i, s in enumerate(receivers):
            try:
                got = len(s.recv(receive_size))
            except BlockingIOError:
                continue
            received += got
            pending[i] += got
    time.sleep(0.010)
    if backlog:
        for i, s in enumerate(receivers):
            blocks, pending[i] = divmod(pending[i], block_size)
            if blocks:
                s.send(b"r" * blocks)
elapsed = time.monotonic() - start
done.set()
ceiling = total / (connections * 3 * 8192 / 0.010)
print(f"{mib} MiB over {connections} connection(s), backlog {backlog or 'none'}: {elapsed:.3f} s; the ceiling {ceiling:.3f} s; floor/ceiling {elapsed / ceiling:.2f}")
