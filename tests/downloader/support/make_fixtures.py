#!/usr/bin/python3
"""Metainfo fixtures made by outside tools, with what those tools say of them.

    make_fixtures.py OUTDIR SEED

Writes seeded random files (mode 0644) under OUTDIR/data, metainfo files under OUTDIR, and
OUTDIR/manifest.tsv with one line per fixture:
    fixture <tab> name <tab> metainfo path <tab> aria2c's info hash <tab> libtorrent's v1 hash
and one line per file of it, in the metainfo's order:
    file <tab> name <tab> path below the download's root <tab> length
This system's own top-level keys are added outside "info", so they leave the hash alone.
Run under /usr/bin/python3: the Debian libtorrent module imports only there.
"""
import os
import random
import re
import subprocess
import sys

import libtorrent as lt

INFO_KEYS = {b"files", b"length", b"name", b"piece length", b"pieces"}
OWN_KEYS = {b"alignment length": 16384, b"chunk length": 16384,
            b"direct download": b"http://127.0.0.1:1/d/", b"server list": []}


def encode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(encode(v) for v in value) + b"e"
    raise TypeError(value)


def add_own_keys(path):
    """Adds this system's keys before the closing byte, keeping the raw info bytes as they are."""
    with open(path, "rb") as f:
        data = f.read()
    assert data.endswith(b"e")
    extra = b"".join(encode(k) + encode(v) for k, v in sorted(OWN_KEYS.items()))
    with open(path, "wb") as f:
        f.write(data[:-1] + extra + b"e")


def write_file(path, size, rng):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(bytes(rng.getrandbits(8) for _ in range(size)))
    os.chmod(path, 0o644)


def aria2_hash(path):
    out = subprocess.run(["aria2c", "-S", path], check=True, capture_output=True, text=True).stdout
    return re.search(r"Info Hash: ([0-9a-f]{40})", out).group(1)


def main():
    outdir, seed = sys.argv[1], int(sys.argv[2])
    rng = random.Random(seed)
    data = os.path.join(outdir, "data")
    write_file(os.path.join(data, "single", "payload.bin"), 70000 + rng.randrange(1000), rng)
    multi = os.path.join(data, "multi")
    write_file(os.path.join(multi, "top.bin"), 40000, rng)
    write_file(os.path.join(multi, "empty.txt"), 0, rng)
    write_file(os.path.join(multi, "deep", "er", "nested.bin"), 33333, rng)
    write_file(os.path.join(multi, "deep", "side.bin"), 1234, rng)

    fixtures = []
    one = os.path.join(outdir, "mk-single.tor")
    subprocess.run(["mktorrent", "-l", "15", "-a", "http://127.0.0.1:1/announce", "-o", one,
                    os.path.join(data, "single", "payload.bin")], check=True, capture_output=True)
    fixtures.append(("mktorrent-single", one))
    several = os.path.join(outdir, "mk-multi.tor")
    subprocess.run(["mktorrent", "-l", "15", "-a", "http://127.0.0.1:1/announce", "-o", several, multi],
                   check=True, capture_output=True)
    fixtures.append(("mktorrent-multi", several))

    storage = lt.file_storage()
    lt.add_files(storage, multi)
    creator = lt.create_torrent(storage, 16384, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(creator, data)
    entry = creator.generate()
    assert set(entry[b"info"].keys()) <= INFO_KEYS, entry[b"info"].keys()
    made = os.path.join(outdir, "lt-multi.tor")
    with open(made, "wb") as f:
        f.write(lt.bencode(entry))
    fixtures.append(("libtorrent-multi", made))

    private = os.path.join(outdir, "tr-single.tor")
    subprocess.run(["transmission-create", "-p", "-s", "16", "-t", "http://127.0.0.1:1/announce", "-o", private,
                    os.path.join(data, "single", "payload.bin")], check=True, capture_output=True)
    fixtures.append(("transmission-single", private))

    with open(os.path.join(outdir, "manifest.tsv"), "w") as manifest:
        for name, path in fixtures:
            add_own_keys(path)
            info = lt.torrent_info(path)
            manifest.write("fixture\t%s\t%s\t%s\t%s\n" % (name, path, aria2_hash(path), str(info.info_hashes().v1)))
            files = info.files()
            root = info.name() + "/"
            for i in range(files.num_files()):
                relative = files.file_path(i)
                if files.num_files() > 1 or relative.startswith(root):
                    relative = relative[len(root):] if relative.startswith(root) else relative
                manifest.write("file\t%s\t%s\t%d\n" % (name, relative, files.file_size(i)))


if __name__ == "__main__":
    main()
