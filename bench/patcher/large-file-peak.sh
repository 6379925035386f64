#!/usr/bin/env bash
# What a large loose file costs the updater in memory: one loose file replaced, of 1 MiB and of
# LARGE MiB (default 1024), once by a stored container (the patch archive holding it
# uncompressed) and once by a BSDIFF40 difference (compressed in the patch archive: its diff
# block is mostly zeros). Prints each run's peak resident size as /usr/bin/time -v reports it
# and, for each kind, how far the large file's peak lies above the small one's: a file written as
# it is made costs the same memory whatever its size. Each result is checked against the sha1 of
# what the patch should give, computed from the patch's own description. One game at a time is
# kept on disk (up to about four times LARGE).
#   bench/patcher/large-file-peak.sh [build folder] [MiB of the large file]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
build=${1:-$root/build/release}
large_mib=${2:-1024}
source "$root/bench/patcher/patch_game.sh"
[[ -x /usr/bin/time ]] || { echo "install the package time" >&2; exit 1; }
patch_game_home

src=$work/src
mkdir -p "$src"
patch_game_tables "$src"
# The base channel needs a file of its own: one small new archived file.
printf '%s\r\n' 'Big\file.bin;big.ptc;enUS' 'Interface\new.txt;new.ptc;base' >"$src/patch.lst"
printf 'A file new in 2.0.1.\n' >"$src/new.txt"
python3 "$root/tools/ptc/ptcformat.py" stored "$src/new.txt" "$src/new.ptc"
printf '%s\r\n' 'Big\file.bin;enUS' >"$src/hdfiles.lst"

# One game: KIND (stored or bsdiff) and MiB; writes the old file into the game, the container
# into $src/big.ptc and the result's sha1 into $src/big.sha1. The bsdiff patch changes one byte
# in every 4 KiB and inserts a line near the start, as update-vs-tools.sh's large pair does.
make_game() {
    local kind=$1 mib=$2 game=$work/pristine
    rm -rf "$game" && mkdir -p "$game/Big"
    patch_game_old "$game" "$src"
    python3 - "$kind" "$mib" "$game/Big/file.bin" "$src/big.ptc" "$src/big.sha1" "$root/tools/ptc" <<'EOF'
import hashlib, os, struct, sys, zlib
kind, mib, old_path, ptc_path, sum_path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
sys.path.insert(0, sys.argv[6])
import ptcformat
size, chunk = mib << 20, 1 << 20
inserted = b"inserted in the new version\n"
at = 4096 * 3 + 100
new_sum = hashlib.sha1()
with open(ptc_path, "wb") as ptc:
    if kind == "stored":
        with open(old_path, "wb") as old:
            old.write(b"the old version\n")
        ptc.write(ptcformat.header(ptcformat.STORED, b"", size))
        block = os.urandom(chunk)
        for i in range(mib):
            piece = i.to_bytes(8, "little") + block[8:]
            ptc.write(piece)
            new_sum.update(piece)
    else:
        new_size = size + len(inserted)
        control = b"".join(ptcformat.sign_magnitude32(v) for v in (at, len(inserted), 0, size - at, 0, 0))
        ptc.write(bytes(ptcformat.HEADER_SIZE))  # the header needs the old file's CRC: written last
        ptc.write(b"BSDIFF40" + ptcformat.sign_magnitude32(len(control)) + bytes(4) +
                  ptcformat.sign_magnitude32(size) + bytes(4) + ptcformat.sign_magnitude32(new_size) + bytes(4) +
                  control)
        diff = bytearray(chunk)
        diff[::4096] = b"\x5a" * len(range(0, chunk, 4096))
        crc = 0
        with open(old_path, "wb") as old:
            for i in range(mib):
                piece = os.urandom(chunk)
                old.write(piece)
                crc = zlib.crc32(piece, crc)
                ptc.write(diff)
                patched = bytearray(piece)
                for j in range(0, chunk, 4096):
                    patched[j] = (patched[j] + 0x5A) & 0xFF
                if i == 0:
                    patched[at:at] = inserted
                new_sum.update(patched)
        ptc.write(inserted)
        ptc.seek(0)
        ptc.write(struct.pack("<hBBIIIII", ptcformat.HEADER_SIZE, ptcformat.VERSION, ptcformat.BSDIFF, crc, size,
                              new_size, 0, 0))
open(sum_path, "w").write(f"{new_sum.hexdigest()}  Big/file.bin\n")
EOF
    local method=none
    [[ $kind == stored ]] || method=zlib
    printf '%s\n' "big.ptc=$src/big.ptc" "new.ptc=$src/new.ptc" >"$src/archive.list"
    patch_game_archive "$game" "$src" "$src/archive.list" "$method"
    rm -f "$src/big.ptc"
}

differs() { echo "differs: $*" >&2; touch "$work/differs"; }
# Prints the run's peak resident size in KiB.
peak_of() {
    local kind=$1 mib=$2
    make_game "$kind" "$mib"
    rm -rf "$work/game" && cp -a "$work/pristine" "$work/game" && rm -rf "$work/pristine" && sync
    (cd "$work" && /usr/bin/time -v -o "$work/time.txt" "$updater" --path="$work/game/orh-patch.DRQ" \
        --errors="$work/messages.log" >/dev/null) || { differs "the updater's exit status ($kind, $mib MiB)"; cat "$work/messages.log" >&2; }
    (cd "$work/game" && sha1sum --quiet -c "$src/big.sha1") >&2 || differs "the $mib MiB result ($kind)"
    rm -rf "$work/game"
    awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for kind in stored bsdiff; do
    small=$(peak_of "$kind" 1)
    large=$(peak_of "$kind" "$large_mib")
    awk -v kind="$kind" -v s="$small" -v l="$large" -v mib="$large_mib" 'BEGIN {
        printf "%s container: peak %.1f MiB for 1 MiB, %.1f MiB for %d MiB: %+.1f MiB\n", kind, s / 1024, l / 1024, mib, (l - s) / 1024 }'
done
[[ ! -e $work/differs ]] || { echo "a result differs from what the patch should give" >&2; exit 1; }
echo "every result exact (sha1)"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
