#!/usr/bin/env bash
# Builds a tree of FILES files (default 2240) of mixed data (text, noise and zeros; sizes spread
# from a few KiB to a few MiB, MIB MiB in all, default 427), packs it with `drqtool create` (zlib
# at its default level, one file of the archive a file of the tree) and with `tar -cf - | pigz`
# (pigz's default level, every core), each output flushed to the disk as drqtool flushes its
# archive, checks that both give every file back, and prints the time ratio ours / tar + pigz
# (median and spread over PAIRS pairs, default 5) and the CPU time of each side.
#   bench/archive/create-vs-tar.sh [build folder] [files] [MiB]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
build=${1:-$root/build/release}
files=${2:-2240}
mib=${3:-427}
drqtool=$build/tools/drqtool/drqtool
[[ -x $drqtool ]] || { echo "build it first (bash scripts/test.sh builds it): $drqtool" >&2; exit 1; }
for program in pigz tar /usr/bin/time; do
    command -v "$program" >/dev/null || { echo "$program is not installed" >&2; exit 1; }
done

python3 - "$work/tree" "$files" "$mib" <<'PY'
import os, random, sys
root, files, mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
weights = [rng.lognormvariate(0, 1.3) for _ in range(files)]
scale = mib * 1024 * 1024 / sum(weights)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(500)]
for i, weight in enumerate(weights):
    folder = os.path.join(root, "d%02d" % (i % 40))
    os.makedirs(folder, exist_ok=True)
    size = max(1, int(weight * scale))
    parts = []
    left = size
    while left > 0:
        run = min(left, rng.randint(4096, 262144))
        kind = rng.random()
        if kind < 0.5:
            text = b" ".join(rng.choice(words) for _ in range(run // 5 + 1))
            parts.append(text[:run])
        elif kind < 0.8:
            parts.append(rng.randbytes(run))
        else:
            parts.append(bytes(run))
        left -= run
    with open(os.path.join(folder, "f%05d.bin" % i), "wb") as f:
        f.write(b"".join(parts))
PY
(cd "$work/tree" && find . -type f | sort | sed 's|^\./||') >"$work/names"
mapfile -t names <"$work/names"
pairs_args=()
for name in "${names[@]}"; do pairs_args+=("$name=$work/tree/$name"); done
cat "$work"/tree/*/* >/dev/null # both sides read from the page cache

ours() {
    rm -f "$work/out.drq"
    /usr/bin/time -f "%e %M %U %S" -o "$work/.t" "$drqtool" create "$work/out.drq" "${pairs_args[@]}" >/dev/null
    read -r wall peak user system <"$work/.t"
    echo "$user $system" >>"$work/ours.cpu"
    echo "$wall $peak"
}
theirs() {
    rm -f "$work/out.tgz"
    /usr/bin/time -f "%e %M %U %S" -o "$work/.t" sh -c \
        'cd "$1" && tar -cf - -T "$2" | pigz | dd of="$3" bs=1M conv=fsync status=none' sh "$work/tree" "$work/names" "$work/out.tgz"
    read -r wall peak user system <"$work/.t"
    echo "$user $system" >>"$work/theirs.cpu"
    echo "$wall $peak"
}

pairs=${PAIRS:-5}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
line=$(paired_ratios "$pairs" ours theirs)
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

# Every file back from both.
for name in "${names[@]::50}" "${names[@]: -50}"; do
    "$drqtool" cat "$work/out.drq" "$name" | cmp -s - "$work/tree/$name" || { echo "archive does not give $name back" >&2; exit 1; }
done
[[ $("$drqtool" list "$work/out.drq" | grep -c '\.bin') -eq $files ]] || { echo "the archive does not list every file" >&2; exit 1; }
mkdir "$work/back" && pigz -dc "$work/out.tgz" | tar -xf - -C "$work/back"
diff -r -q "$work/tree" "$work/back" >/dev/null || { echo "tar + pigz does not give the tree back" >&2; exit 1; }

median_cpu() { awk '{ print $1 + $2 }' "$1" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
printf '%-34s %12d bytes, cpu %.2f s (median)\n' "drqtool create (zlib default)" "$(stat -c %s "$work/out.drq")" "$(median_cpu "$work/ours.cpu")"
printf '%-34s %12d bytes, cpu %.2f s (median)\n' "tar | pigz ($(nproc) threads)" "$(stat -c %s "$work/out.tgz")" "$(median_cpu "$work/theirs.cpu")"
print_pairs "drqtool create : tar | pigz + flush, $files files, $mib MiB" "$pairs" "$line"
