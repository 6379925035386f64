#!/usr/bin/env bash
# What a large file costs on the converters' roads that once held it whole, run by enginerun as
# the updater runs a file list: a file copied into a fork target, a loose file patched by a chain
# of two patches (every byte plus one, twice, so the middle result is as large as the file), and
# an Ogg Vorbis payload inside a patch (a small stream that decodes to the file's size:
# tests/operations/fixtures/ogg_bomb.py). Each road runs at 1 MiB and at LARGE MiB (default 256);
# prints each run's peak resident size and time, and how far the large file's peak lies above the
# small one's (goal: at most 64 MiB). Every result is checked against the bytes it must be (cmp,
# or a sha1 computed by the patches' maker; the sound against oggdec's decoding).
#   bench/operations/roads-peak.sh [build folder] [MiB of the large file]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
build=$(cd "${1:-$root/build/release}" && pwd)
large_mib=${2:-256}
enginerun=$build/tools/enginerun/enginerun
drqtool=$build/tools/drqtool/drqtool
[[ -x $enginerun && -x $drqtool ]] || { echo "build the release configuration first: $enginerun, $drqtool" >&2; exit 1; }
for tool in oggenc oggdec sox python3 /usr/bin/time; do
    command -v $tool >/dev/null || { echo "$tool is needed (deps/operations.list)" >&2; exit 1; }
done
export TMPDIR="$work/tmp" HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
unset XDG_RUNTIME_DIR
mkdir -p "$TMPDIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"

# The inputs of one road at MiB: a payload archive in $work/B, the game in $work/G, the file list,
# and $work/expected.sha1 for the result.
make_road() {
    local road=$1 mib=$2 src=$work/src
    rm -rf "$work/B" "$work/G" "$src" && mkdir -p "$work/B" "$work/G/Data" "$src"
    local files=() list
    case $road in
    fork)
        head -c $((mib << 20)) /dev/urandom >"$src/DF.big"
        (cd "$src" && sha1sum DF.big | sed 's|DF.big|Data/big.bin|') >"$work/expected.sha1"
        files=("Data\\DF.big=$src/DF.big")
        list='<repack_into type="fork" conflict="replace"><repack from="Data\DF.big" to="Data\big.bin" size="'$((mib << 20))'"/></repack_into>'
        ;;
    chain)
        python3 - "$mib" "$work/G/Data/chain.bin" "$src" "$work/expected.sha1" <<'PY'
import hashlib, os, struct, sys, zlib
mib, old_path, src, sums = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
chunk, size = 1 << 20, int(sys.argv[1]) << 20
def sm(v):
    return struct.pack("<I", v)
def add(data, k):
    return bytes((b + k) & 0xFF for b in data) if len(data) < 64 else data.translate(bytes((i + k) & 0xFF for i in range(256)))
crc0 = crc1 = 0
final = hashlib.sha1()
with open(old_path, "wb") as old:
    for _ in range(mib):
        piece = os.urandom(chunk)
        old.write(piece)
        crc0 = zlib.crc32(piece, crc0)
        crc1 = zlib.crc32(add(piece, 1), crc1)
        final.update(add(piece, 2))
crc1 = zlib.crc32(b"tail", crc1)
final.update(add(b"tail", 1) + b"tail")
ones = b"\x01" * chunk
for name, crc, source in (("p1.ptc", crc0, size), ("p2.ptc", crc1, size + 4)):
    with open(f"{src}/{name}", "wb") as out:
        out.write(struct.pack("<hBBIIIII", 24, 4, 2, crc, source, source + 4, 0, 0))
        out.write(b"BSDIFF40" + sm(12) + bytes(4) + sm(source) + bytes(4) + sm(source + 4) + bytes(4))
        out.write(sm(source) + sm(4) + sm(0))
        for _ in range(mib):
            out.write(ones)
        out.write(b"\x01" * (source - size))
        out.write(b"tail")
open(sums, "w").write(f"{final.hexdigest()}  Data/chain.bin\n")
PY
        files=("Data\\p1.ptc=$src/p1.ptc" "Data\\p2.ptc=$src/p2.ptc")
        list='<repack_into type="file" conflict="replace"><repack type="patch" input0_channel5="Data\chain.bin" input1_channel0="Data\p1.ptc" input2_channel0="Data\p2.ptc" to="Data\chain.bin" size="'$(((mib << 20) + 8))'"/></repack_into>'
        ;;
    ogg)
        python3 "$root/tests/operations/fixtures/ogg_bomb.py" "$src/bomb.ogg" $((mib * 256 + 1))
        oggdec -Q "$src/bomb.ogg" -o "$src/sound.wav"
        python3 - "$src/bomb.ogg" "$src/sound.wav" "$src/sound.ptc" <<'PY'
import os, struct, sys
stream, wave, out = sys.argv[1:4]
with open(out, "wb") as ptc:
    ptc.write(struct.pack("<hBBIIIII", 24, 4, 16, 0, 0, os.path.getsize(wave), 0, 0))
    ptc.write(open(stream, "rb").read())
PY
        (cd "$src" && sha1sum sound.wav | sed 's|sound.wav|Data/sound.wav|') >"$work/expected.sha1"
        local wave_size
        wave_size=$(stat -c %s "$src/sound.wav")
        rm -f "$src/sound.wav"
        files=("Data\\sound.ptc=$src/sound.ptc")
        list='<repack_into type="file" conflict="replace"><repack type="patch" input0_channel5="Data\none" input1_channel0="Data\sound.ptc" to="Data\sound.wav" size="'$wave_size'"/></repack_into>'
        ;;
    esac
    "$drqtool" create "$work/B/payload.drq" --method none "${files[@]}" >/dev/null
    rm -f "$src"/*.ptc "$src/DF.big"
    printf '%s\n' '<install><target location="user"><archive origin="installer" path="payload.drq" channel="0">' \
        "$list" '</archive></target></install>' >"$work/InstallerFileList.xml"
    echo "<localization></localization>" >"$work/Localization.xml"
    echo "<product_data></product_data>" >"$work/ProductData.xml"
    "$drqtool" create "$work/B/int.DRQ" "Localization.xml=$work/Localization.xml" "ProductData.xml=$work/ProductData.xml" \
        "InstallCD\\InstallerFileList\\InstallerFileList.xml=$work/InstallerFileList.xml" >/dev/null
}

# One road at MiB: prints "seconds peak-KiB".
run_road() {
    local road=$1 mib=$2
    make_road "$road" "$mib"
    /usr/bin/time -f "%e %M" -o "$work/time.txt" "$enginerun" --path "$work/B/x" --patchlist int.DRQ \
        --destination "$work/G/" --errors "$work/messages.log" >/dev/null 2>&1 ||
        { echo "enginerun failed on $road at $mib MiB:" >&2; cat "$work/messages.log" >&2; exit 1; }
    (cd "$work/G" && sha1sum --quiet -c "$work/expected.sha1") >&2 || { echo "the $road result differs" >&2; exit 1; }
    rm -rf "$work/G" "$work/B"
    cat "$work/time.txt"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for road in fork chain ogg; do
    read -r small_s small_k < <(run_road "$road" 1)
    read -r large_s large_k < <(run_road "$road" "$large_mib")
    awk -v r="$road" -v ss="$small_s" -v sk="$small_k" -v ls="$large_s" -v lk="$large_k" -v m="$large_mib" 'BEGIN {
        printf "%-5s 1 MiB: %.2f s, peak %.1f MiB; %d MiB: %.2f s, peak %.1f MiB: %+.1f MiB (goal at most +64)\n",
            r, ss, sk / 1024, m, ls, lk / 1024, (lk - sk) / 1024 }'
done
echo "every result exact"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
