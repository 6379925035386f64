#!/usr/bin/env bash
# Times archive authentication (drqtool verify: SHA-1 over the archive plus the public-key
# check) against sha1sum of the same file, on a 1 GiB archive signed with a key made for the
# run, and prints the speed ratio. The file is read once beforehand so both run from the page cache.
#   bench/archive/authenticate-vs-sha1sum.sh [path to drqtool] [size in MiB]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
tool=${1:-$root/build/release/tools/drqtool/drqtool}
mib=${2:-1024}
[[ -x $tool ]] || { echo "build drqtool first (bash scripts/test.sh builds it): $tool" >&2; exit 1; }

archive=$work/big.drq
# An archive whose one stored table sits behind mib MiB of data: the header (version 1,
# 44 bytes), the data, then a one-entry hash table and a one-entry block table. The check
# never loads the tables, so their contents do not matter.
python3 - "$archive" "$mib" <<'PY'
import struct, sys
path, mib = sys.argv[1], int(sys.argv[2])
data = mib * 1024 * 1024
hash_offset = 44 + data
header = struct.pack("<4sIIHHIIIIQHH", b"DRQ\x1a", 44, hash_offset + 32, 1, 3,
                     hash_offset, hash_offset + 16, 1, 1, 0, 0, 0)
with open(path, "wb") as out:
    out.write(header)
PY
head -c $((mib * 1024 * 1024)) /dev/urandom >>"$archive"
head -c 32 /dev/urandom >>"$archive"
openssl genrsa -out "$work/key.pem" 2048 2>/dev/null
openssl rsa -in "$work/key.pem" -pubout -out "$work/key.pub.pem" 2>/dev/null
"$tool" sign "$archive" --private-key "$work/key.pem"
cat "$archive" >/dev/null

ours=$(seconds "$work/out" "$tool" verify "$archive" --public-key "$work/key.pub.pem")
[[ $(cat "$work/out") == 5 ]] || { echo "the signed archive did not verify: $(cat "$work/out")" >&2; exit 1; }
theirs=$(seconds "$work/out" sha1sum "$archive")
awk -v o="$ours" -v t="$theirs" -v m="$mib" 'BEGIN {
    printf "authenticate %6.3f s (%7.1f MiB/s)  sha1sum %6.3f s (%7.1f MiB/s)  speed ratio ours/theirs %.2f\n",
        o, m / o, t, m / t, t / o }'
