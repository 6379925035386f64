#!/usr/bin/env bash
# Failures that end and say why, through streamtool: a manifest that claims a file of 2^40 bytes
# (refused, peak memory printed), a server that answers 416 to every range and one that never
# answers (each read fails within its bound, with the answer named), a full disk (a small tmpfs in
# a mount namespace of its own: the text names it, and the rerun once space is freed reads the
# file exactly), one answer of another version of an archive that says its member is deleted
# (the next run reads it), and a stored form kept unsplit (splitsize 0) read exactly.
#   StreamingFaultsEndToEnd.sh STREAMTOOL SOURCE_FOLDER
set -uo pipefail
tool=$(realpath "$1") here=$(realpath "$2")
source "$here/../support/fixture_servers.sh"
check=$here/stream_check.py
make_work
cd "$work" || exit 1

md5=4096 size=3000003
mkdir -p www/files
head -c $size /dev/urandom >plain.bin
cp plain.bin www/files/plain.bin
# The unsplit stored form: one split file as large as the whole, under the name itself.
stored_form plain.bin www/files $md5 $(((size / md5 + 1) * md5)) && mv www/files/plain.bin.0 www/files/whole.bin
start_nginx "$work/nginx" "$work/www" 0 || exit 1

# The fault proxy in front of nginx, spoiling every request in MODE; sets proxy_port.
mkfifo hold && exec 7<>hold
start_proxy() { # mode
  stop_pid "$proxy_pid"
  rm -f proxy.port
  python3 "$here/fault_proxy.py" "$nginx_port" "$1" 100000 "$work/proxy.log" <&7 >proxy.port &
  proxy_pid=$!
  for _ in $(seq 200); do [[ -s proxy.port ]] && break; sleep 0.05; done
  proxy_port=$(head -n 1 proxy.port)
}
plain_manifest() { # location: the file as it is on the server, no transport
  printf 'server=s1\nlocation=%s\nmaxretry=1\nserverpath=p\npath=files/\nfile=Data/plain.bin\nname=plain.bin\npath=p\nsize=%s\n' \
    "$1" $size
}
# Runs streamtool cat in game DIR on Data/NAME into out, its errors into err; sets status and took
# (seconds). The time-out only ends a hang.
cat_file() { # dir name
  local start=$SECONDS
  (cd "$1" && timeout -s KILL 180 "$tool" cat Orh.mfil "Data/$2" >"$work/out" 2>"$work/err")
  status=$?
  took=$((SECONDS - start))
}

# A claimed size of 2^40: refused before anything is fetched, in bounded memory.
mkdir -p huge/Data
printf 'server=s1\nlocation=http://127.0.0.1:%s/\nserverpath=p\npath=files/\nfile=Data/huge.bin\nname=huge.bin\npath=p\nsize=1099511627776\n' \
  "$nginx_port" >huge/Orh.mfil
(cd huge && /usr/bin/time -f %M -o "$work/rss" "$tool" cat Orh.mfil Data/huge.bin >/dev/null 2>"$work/err")
status=$?
rss=$(tail -n 1 rss)
echo "peak RSS of streamtool on a 2^40 item: $rss KiB"
[[ $status -eq 1 ]] && grep -qF 'A file size lies outside 0 to 2^34 - 1099511627776' err &&
  ok "a 2^40 item is refused with the size text" || fail "a 2^40 item (exit $status): $(cat err)"
((rss < 65536)) && ok "its peak RSS is under 64 MiB" || fail "its peak RSS is $rss KiB"
[[ ! -e huge/Data/huge.bin.part ]] && ok "no .part was made" || fail "a .part of $(stat -c %s huge/Data/huge.bin.part) bytes"

# 416 to every range, and no answer at all.
for mode in 416 stall; do
  start_proxy $mode
  rm -rf g && mkdir -p g/Data
  plain_manifest "http://127.0.0.1:$proxy_port/" >g/Orh.mfil
  cat_file g plain.bin
  url="http://127.0.0.1:$proxy_port/files/plain.bin"
  case $mode in
    416) text="DownloadURL failed - 416 Range Not Satisfiable - $url" bound=30 ;;
    stall) text="DownloadURL failed - no answer in 30 s - $url" bound=60 ;;
  esac
  [[ $status -eq 1 ]] && grep -qxF "$text" err && ok "$mode: the read fails after $took s with \"$text\"" ||
    fail "$mode: exit $status after $took s: $(cat err)"
  ((took <= bound)) && ok "$mode: within ${bound} s" || fail "$mode: $took s"
  grep -q '^streamtool: reading Data/plain.bin at 0 failed$' err && ok "$mode: streamtool names the read" ||
    fail "$mode: $(tail -n 1 err)"
done
stop_pid "$proxy_pid"
proxy_pid=''

# One answer from another version of an archive, whose tables are well formed but say its member
# is deleted: the run fails for want of it and gives the tables back, and the next run (the proxy
# honest again) reads them fresh and the member exactly, keeping the ".part" file's chunks.
head -c 200000 /dev/urandom >member.bin
python3 - "$here/../archive/fixtures" <<'EOF' || fail "the two versions of the archive could not be made"
import sys
sys.path.insert(0, sys.argv[1])
import drqfixture as d
data = open("member.bin", "rb").read()
for name, marker in (("www/files/game.drq", False), ("other.drq", True)):
    archive = d.Archive([d.File("Interface\\a.txt", data, delete_marker=marker)], listfile=False)
    open(name, "wb").write(archive.build())
EOF
flags_at=$(($(od -An -t u4 -j 20 -N 4 www/files/game.drq | tr -d ' ') + 12))
start_proxy "swapat:/files/game.drq:$flags_at:1:$work/other.drq"
rm -rf v && mkdir -p v/Data
printf 'server=s1\nlocation=http://127.0.0.1:%s/\nmaxretry=1\nserverpath=p\npath=files/\nfile=Data/game.drq\nname=game.drq\npath=p\nsize=%s\n' \
  "$proxy_port" "$(stat -c %s www/files/game.drq)" >v/Orh.mfil
for run in 1 2; do
  (cd v && timeout -s KILL 180 "$tool" drq-cat Orh.mfil Data/game.drq 'Interface\a.txt' >"$work/out" 2>"$work/err")
  status=$?
  if ((run == 1)); then
    [[ $status -eq 1 ]] && grep -qF 'cannot open Interface\a.txt in the archive (error 2)' err &&
      ok "another version's answer: the run fails for want of the member" ||
      fail "another version's answer: exit $status: $(cat err)"
  else
    [[ $status -eq 0 ]] && cmp -s out member.bin && ok "the next run reads the member exactly" ||
      fail "the next run: exit $status: $(cat err)"
  fi
done
# The first run made the ".part" file: only that once is it (re)initialized.
inits=$(grep -c 'Reinitialized Part file .* started' v/Logs/Profiling_Storage_Initialization.log)
((inits == 1)) && ok "the .part file was kept across the runs" || fail "the .part file was initialized $inits times"
python3 "$check" slots v/Data/game.drq.part www/files/game.drq >/dev/null &&
  ok "its stored chunks hold the archive's bytes" || fail "a stored chunk of the .part differs"
stop_pid "$proxy_pid"
proxy_pid=''

# The unsplit stored form.
mkdir -p w/Data
printf 'server=s1\nlocation=http://127.0.0.1:%s/\nmaxretry=1\nserverpath=p\npath=files/\ntransport=t\nmd5size=%s\nsplitsize=0\nfile=Data/whole.bin\nname=whole.bin\npath=p\nsize=%s\ntransportitem=t\n' \
  "$nginx_port" $md5 $size >w/Orh.mfil
cat_file w whole.bin
[[ $status -eq 0 ]] && cmp -s out plain.bin && ok "splitsize 0: read exactly" || fail "splitsize 0: exit $status: $(cat err)"

# A full disk: the game on a tmpfs too small for the file's chunks, in a mount namespace. The file
# is smaller than what the storage holds in memory (a full queue, 4 MiB), so its reads may take
# every byte from memory: a read still fails once the slots of its bytes could not be written.
full_size=1000003
head -c $full_size /dev/urandom >full.bin
cp full.bin www/files/full.bin
if unshare -m --propagation private true 2>/dev/null; then
  mkdir -p small
  unshare -m --propagation private bash -s "$tool" "$work" "$nginx_port" $full_size "$check" <<'EOF' >full.log 2>&1
tool=$1 work=$2 port=$3 size=$4 check=$5
cd "$work" || exit 1
mount -t tmpfs -o size=512k tmpfs small || { echo "no tmpfs"; exit 77; }
mkdir -p small/Data
printf 'server=s1\nlocation=http://127.0.0.1:%s/\nmaxretry=1\nserverpath=p\npath=files/\nfile=Data/full.bin\nname=full.bin\npath=p\nsize=%s\n' \
  "$port" "$size" >small/Orh.mfil
(cd small && timeout -s KILL 180 "$tool" cat Orh.mfil Data/full.bin >"$work/out.full" 2>"$work/err.full")
echo "first=$?"
mount -o remount,size=16m small
(cd small && timeout -s KILL 180 "$tool" cat Orh.mfil Data/full.bin >"$work/out.rerun" 2>"$work/err.rerun")
echo "rerun=$?"
python3 "$check" slots small/Data/full.bin.part full.bin | wc -l | sed 's/^/stored=/'
EOF
  echo "full disk: $(tr '\n' ' ' <full.log)"
  if grep -q '^no tmpfs' full.log; then
    echo "skipped: the full disk (no tmpfs in a mount namespace)"
  else
    grep -qx 'first=1' full.log && grep -q 'No space left on device' err.full &&
      ok "full disk: the read fails naming the cause ($(grep -m1 'No space' err.full))" ||
      fail "full disk: $(tr '\n' ' ' <full.log) $(cat err.full)"
    grep -qx 'rerun=0' full.log && cmp -s out.rerun full.bin && ok "full disk: the rerun with space reads exactly" ||
      fail "full disk rerun: $(cat err.rerun)"
    grep -qx "stored=$(((full_size + 16383) / 16384))" full.log && ok "full disk: every chunk is stored right once" ||
      fail "full disk: $(grep stored full.log)"
  fi
else
  echo "skipped: the full disk (no mount namespace here)"
fi

echo "$failures failed"
exit $((failures > 0))
