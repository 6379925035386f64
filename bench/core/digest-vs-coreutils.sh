#!/usr/bin/env bash
# Times our SHA-1 and MD5 against sha1sum and md5sum on the same 1 GiB of data (read from the
# page cache after a warm-up), checks that the digests agree, and prints the speed ratios.
#   bench/core/digest-vs-coreutils.sh [path to digest_file] [size in MiB]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
tool=${1:-$root/build/release/bench/core/digest_file}
mib=${2:-1024}
[[ -x $tool ]] || { echo "build digest_file first (bash scripts/test.sh builds it): $tool" >&2; exit 1; }

data=$work/data
head -c $((mib * 1024 * 1024)) /dev/urandom >"$data"
cat "$data" >/dev/null

for kind in sha1 md5; do
    ours=$(seconds "$work/out" "$tool" "$kind" "$data")
    ourDigest=$(cut -d' ' -f1 "$work/out")
    theirs=$(seconds "$work/out" "${kind}sum" "$data")
    theirDigest=$(cut -d' ' -f1 "$work/out")
    [[ $ourDigest == "$theirDigest" ]] || { echo "$kind: digests differ: $ourDigest vs $theirDigest" >&2; exit 1; }
    awk -v k="$kind" -v o="$ours" -v t="$theirs" -v m="$mib" 'BEGIN {
        printf "%-4s ours %6.3f s (%7.1f MiB/s)  %ssum %6.3f s (%7.1f MiB/s)  speed ratio ours/theirs %.2f\n",
            k, o, m / o, k, t, m / t, t / o }'
done
