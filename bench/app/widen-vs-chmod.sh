#!/usr/bin/env bash
# Builds one tree of ENTRIES objects (default 100000: folders of mode 0700 holding files of mode
# 0644), widens one copy of it with widen_permissions and another with chmod -R g+rwx,o+r, checks
# that both copies end with the same modes, and prints the time ratio (ours / chmod). Each round
# starts both sides from fresh copies; each side keeps its best of ROUNDS rounds (default 3).
#   bench/app/widen-vs-chmod.sh [path to widen_permissions] [entries]
set -euo pipefail
source "$(dirname "$0")/../timing.sh"
tool=${1:-$root/build/release/bench/app/widen_permissions}
entries=${2:-100000}
[[ -x $tool ]] || { echo "build widen_permissions first (bash scripts/test.sh builds it): $tool" >&2; exit 1; }

python3 - "$work/tree" "$entries" <<'PY'
import os, sys
root, entries = sys.argv[1], int(sys.argv[2])
os.makedirs(root, mode=0o700)
per_folder = 250
made = 0
folder = 0
while made < entries:
    path = os.path.join(root, "f%04d" % folder)
    os.mkdir(path, 0o700)
    made += 1
    for i in range(min(per_folder, entries - made)):
        name = os.path.join(path, "file%03d" % i)
        with open(name, "w") as f:
            pass
        os.chmod(name, 0o644)
        made += 1
    folder += 1
os.chmod(root, 0o700)
PY

modes() { (cd "$1" && find . -exec stat -c '%n %a' {} + | sort); }
rounds=${ROUNDS:-3}
ours="" theirs=""
for ((round = 0; round < rounds; ++round)); do
    rm -rf "$work/a" "$work/b"
    cp -a "$work/tree" "$work/a"
    cp -a "$work/tree" "$work/b"
    sync
    ours=$(least "$(seconds /dev/null "$tool" "$work/a")" "$ours")
    theirs=$(least "$(seconds /dev/null chmod -R g+rwx,o+r "$work/b")" "$theirs")
    [[ $(modes "$work/a") == $(modes "$work/b") ]] || { echo "the trees differ after widening" >&2; exit 1; }
done

printf '%-28s %8.3f s\n' "WidenFolderPermissions" "$ours" "chmod -R g+rwx,o+r" "$theirs"
awk -v a="$ours" -v b="$theirs" -v n="$entries" 'BEGIN { printf "ratio widen : chmod (%d entries) = %.2f\n", n, a / b }'
