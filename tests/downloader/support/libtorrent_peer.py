#!/usr/bin/python3
"""A libtorrent peer of one download, for the engine's interoperability tests.

    libtorrent_peer.py seed|leech METAINFO FOLDER [--connect PORT] [--exit-when-done]

It listens on 127.0.0.1 with every discovery off, plain connections only and several
connections from one address allowed, prints "port N", and with --connect asks libtorrent to
connect to 127.0.0.1:PORT (connect_peer). Every second it prints "bytes SECONDS TOTAL" (the
payload received so far) and "peer HEX" for each connected peer id; a leecher prints "done"
once the download is complete and every piece read back from its files matches the metainfo's
digest (libtorrent counts a piece had before its disk thread has written it) and, with
--exit-when-done, ends then (it looks every 10 ms, for the benchmarks that time it). Run under
/usr/bin/python3: the Debian module imports only there. Standard output is flushed after every
line; the program ends when its input closes."""
import argparse
import hashlib
import os
import sys
import threading
import time

import libtorrent as lt


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def piece_on_disk(info, folder, index):
    """Whether the piece's bytes in the files under folder have the metainfo's digest."""
    files = info.files()
    digest = hashlib.sha1()
    for part in info.map_block(index, 0, info.piece_size(index)):
        if files.file_flags(part.file_index) & lt.file_storage.flag_pad_file:
            digest.update(bytes(part.size))
            continue
        try:
            with open(os.path.join(folder, files.file_path(part.file_index)), "rb") as f:
                f.seek(part.offset)
                data = f.read(part.size)
        except OSError:
            return False
        if len(data) != part.size:
            return False
        digest.update(data)
    return digest.digest() == info.hash_for_piece(index)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["seed", "leech"])
    parser.add_argument("metainfo")
    parser.add_argument("folder")
    parser.add_argument("--connect", type=int, default=0)
    parser.add_argument("--exit-when-done", action="store_true")
    args = parser.parse_args()

    session = lt.session({
        "listen_interfaces": "127.0.0.1:0",
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        "allow_multiple_connections_per_ip": True,
        "in_enc_policy": 2,
        "out_enc_policy": 2,
        "alert_mask": 0,
    })
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(args.metainfo)
    params.save_path = args.folder
    # Started at once: a queued torrent turns incoming connections away.
    params.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
    if args.mode == "seed":
        params.flags |= lt.torrent_flags.seed_mode
    handle = session.add_torrent(params)
    while session.listen_port() == 0:
        time.sleep(0.05)
    say("port %d" % session.listen_port())
    if args.connect:
        handle.connect_peer(("127.0.0.1", args.connect))

    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    start = time.monotonic()
    next_line = start
    said_done = False
    # The pieces read back whole from the files, looked at as libtorrent reports them had: at the
    # end only the last few are left to read.
    on_disk = set()
    while True:
        status = handle.status()
        if time.monotonic() >= next_line:
            next_line += 1
            say("bytes %.2f %d" % (time.monotonic() - start, status.total_payload_download))
            for peer in handle.get_peer_info():
                say("peer " + bytes(peer.pid.to_bytes()).hex())
        if args.mode == "leech" and not said_done:
            for index, had in enumerate(status.pieces):
                if had and index not in on_disk and piece_on_disk(params.ti, args.folder, index):
                    on_disk.add(index)
            if status.is_seeding and len(on_disk) == params.ti.num_pieces():
                said_done = True
                say("done")
                if args.exit_when_done:
                    os._exit(0)
        time.sleep(0.01 if args.exit_when_done else max(0.0, next_line - time.monotonic()))


if __name__ == "__main__":
    main()
