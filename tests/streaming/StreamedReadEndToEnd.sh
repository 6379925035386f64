#!/usr/bin/env bash
# Reads of streamed files while their bytes arrive, end to end: streamtool over a manifest whose
# files nginx serves in their stored form (made with coreutils), slowed by limit_rate so reads wait
# while earlier chunks are stored. Outputs are checked with cmp, the ".part" files and nginx's
# access log with stream_check.py, which knows only the file formats.
#   StreamedReadEndToEnd.sh STREAMTOOL DRQTOOL SOURCE_FOLDER
set -euo pipefail
tool=$1 drqtool=$2 here=$3
source "$here/../support/fixture_servers.sh"
check=$here/stream_check.py
make_work

md5=4096 split=1048576 chunk=16384
big=20000003 small=3000003
cd "$work"
mkdir -p game/Data www/files
head -c $big /dev/urandom >big.bin
head -c $small /dev/urandom >small.bin
# An archive of 40 files of 256 KiB and one of a few bytes, stored uncompressed.
mkdir members
members=()
for i in $(seq -w 1 40); do
  head -c 262144 /dev/urandom >"members/m$i.bin"
  members+=("m$i.bin=members/m$i.bin")
done
echo "a short one" >members/note.txt
"$drqtool" create game.drq --method none "${members[@]}" "note.txt=members/note.txt" >/dev/null
drq=$(stat -c %s game.drq)

for f in big.bin small.bin game.drq; do stored_form $f www/files $md5 $split; done

# The manifest of the three files, served from the location given.
manifest() { # location
  stream_manifest "$1" $md5 $split Data/big.bin $big Data/small.bin $small Data/game.drq $drq
}
log_lines() { wc -l <"$work/nginx/access.log" 2>/dev/null || echo 0; }
part_length_ok() { # part original: the length is 52 + 20 x chunks + stored x 16384
  local chunks stored
  chunks=$((($(stat -c %s "$2") + chunk - 1) / chunk))
  stored=$(python3 "$check" slots "$1" "$2" | wc -l)
  [[ $(stat -c %s "$1") -eq $((52 + 20 * chunks + stored * chunk)) ]]
}

start_nginx "$work/nginx" "$work/www" 4m || exit 1
port=$nginx_port
manifest "http://127.0.0.1:$port/" >game/Orh.mfil
cd game

# A whole file read in 100000-byte reads, which cross chunk edges.
skip=$(log_lines)
if timeout 120 "$tool" cat Orh.mfil Data/big.bin --block 100000 >../out.big 2>../err; then
  cmp -s ../out.big ../big.bin && ok "cat equals the source" || fail "cat differs from the source"
else
  fail "cat failed: $(cat ../err)"
fi
python3 "$check" slots Data/big.bin.part ../big.bin >../stored && part_length_ok Data/big.bin.part ../big.bin &&
  [[ $(wc -l <../stored) -eq $(((big + chunk - 1) / chunk)) ]] && ok "every chunk stored once, the .part's length" ||
  fail "the .part file"
sleep 0.2 # nginx logs a request after its answer
python3 "$check" ranges ../nginx/access.log big.bin $big $md5 $split "$skip" >../asked &&
  [[ $(wc -l <../asked) -eq $(((big + chunk - 1) / chunk)) ]] && ok "whole-chunk runs, none twice" ||
  fail "the requests of the read"

# One archived file: only the archive's header and tables and that file's chunks are fetched.
skip=$(log_lines)
if timeout 60 "$tool" drq-cat Orh.mfil Data/game.drq m17.bin >../out.m17 2>../err; then
  cmp -s ../out.m17 ../members/m17.bin && ok "drq-cat equals the original" || fail "drq-cat differs"
else
  fail "drq-cat failed: $(cat ../err)"
fi
sleep 0.2
if python3 "$check" ranges ../nginx/access.log game.drq $drq $md5 $split "$skip" >../asked; then
  total=$(((drq + chunk - 1) / chunk)) asked=$(wc -l <../asked)
  # The member's 16 chunks (17 when it straddles an edge) and a few of the header and tables.
  ((asked >= 16 && asked <= 24)) && ok "drq-cat fetched $asked of $total chunks" ||
    fail "drq-cat fetched $asked of $total chunks"
else
  fail "the requests of drq-cat"
fi

# Killed mid-read, then run again: only what is missing is fetched.
rm -f Data/big.bin.part
"$tool" cat Orh.mfil Data/big.bin >/dev/null 2>&1 &
reader=$!
for _ in $(seq 400); do
  [[ -f Data/big.bin.part ]] && (($(stat -c %s Data/big.bin.part) > 52 + 20 * 1221 + 200 * chunk)) && break
  sleep 0.02
done
kill -9 $reader
wait $reader 2>/dev/null || true
python3 "$check" slots Data/big.bin.part ../big.bin >../before || fail "the .part after the kill"
sleep 0.2
skip=$(log_lines)
if timeout 120 "$tool" cat Orh.mfil Data/big.bin >../out.again 2>../err; then
  cmp -s ../out.again ../big.bin && ok "after kill -9 the output equals the source" || fail "the rerun's output differs"
else
  fail "the rerun failed: $(cat ../err)"
fi
sleep 0.2
python3 "$check" ranges ../nginx/access.log big.bin $big $md5 $split "$skip" >../asked || fail "the rerun's requests"
again=$(comm -12 <(sort ../before) <(sort ../asked) | wc -l)
[[ -s ../before && $again -eq 0 ]] && ok "the rerun fetched only missing chunks ($(wc -l <../before) were stored)" ||
  fail "the rerun fetched $again stored chunks again"

# Through a proxy that spoils the first answers: retried, right bytes, right slots. The proxy
# serves until its input ends: a FIFO this shell holds open for both ends.
mkfifo "$work/hold"
exec 7<>"$work/hold"
proxied() { # mode which: runs cat of small.bin through the proxy; its status
  rm -f Data/small.bin.part
  python3 "$here/fault_proxy.py" "$port" "$1" "$2" ../proxy.log <&7 >../proxy.port &
  proxy_pid=$!
  for _ in $(seq 100); do [[ -s ../proxy.port ]] && break; sleep 0.05; done
  manifest "http://127.0.0.1:$(head -n 1 ../proxy.port)/" >Proxied.mfil
  local status=0
  timeout 60 "$tool" cat Proxied.mfil Data/small.bin >../out.small 2>../err || status=$?
  stop_pid "$proxy_pid"
  proxy_pid=''
  rm -f ../proxy.port
  return $status
}
errors() { if [[ -f Logs/Streaming_Error.log ]]; then wc -l <Logs/Streaming_Error.log; else echo 0; fi; }
for mode in drop flip whole shift; do
  before=$(errors)
  if proxied $mode 2; then
    cmp -s ../out.small ../small.bin && [[ $(errors) -gt $before ]] &&
      ok "$mode: retried ($(($(errors) - before)) lines in Streaming_Error.log), output equals the source" ||
      fail "$mode: output or error log"
  else
    fail "$mode: cat failed: $(cat ../err)"
  fi
  python3 "$check" slots Data/small.bin.part ../small.bin >/dev/null && ok "$mode: every stored slot equals the source" ||
    fail "$mode: a stored slot differs"
done
# Spoiled without end: a failure within the bound, with the fetch's text; nothing wrong stored.
status=0
proxied flip 1000000 || status=$?
[[ $status -eq 1 ]] && grep -q "MD5 check failed" ../err && ok "faults on every answer: exit 1 with the fetch's text" ||
  fail "faults on every answer: status $status, $(cat ../err)"
python3 "$check" slots Data/small.bin.part ../small.bin >/dev/null && ok "no stored slot differs" || fail "a slot differs"

# Two readers of one folder at once: the second keeps a ".part" of its own under a numbered name
# while it reads (the first holds the file's own) and removes it at its end: one copy stays.
rm -f Data/small.bin*.part
timeout 60 "$tool" cat Orh.mfil Data/small.bin --block 16384 >../out.1 2>../err.1 &
first=$!
for _ in $(seq 200); do [[ -f Data/small.bin.part ]] && break; sleep 0.01; done
timeout 60 "$tool" cat Orh.mfil Data/small.bin --block 16384 >../out.2 2>../err.2 &
second=$!
numbered=no
while kill -0 $second 2>/dev/null; do
  [[ -f Data/small.bin.1.part ]] && numbered=yes
  sleep 0.01
done
wait $second || fail "the second reader failed: $(cat ../err.2)"
wait $first || fail "the first reader failed: $(cat ../err.1)"
copies=$(cd Data && echo small.bin*part)
cmp -s ../out.1 ../small.bin && cmp -s ../out.2 ../small.bin && [[ $numbered == yes && $copies == small.bin.part ]] &&
  python3 "$check" slots Data/small.bin.part ../small.bin >/dev/null &&
  ok "two processes: both outputs right, the second read through small.bin.1.part, left on disk: $copies" ||
  fail "two processes on one folder: numbered copy seen: $numbered, left on disk: $copies"

# The server gone: a failure within the bound, with the fetch's text.
stop_pid "$nginx_pid"
nginx_pid=''
rm -f Data/small.bin*.part
status=0
timeout 60 "$tool" cat Orh.mfil Data/small.bin >/dev/null 2>../err || status=$?
[[ $status -eq 1 ]] && grep -q "DownloadURL failed" ../err && ok "nginx stopped: exit 1 with the fetch's text" ||
  fail "nginx stopped: status $status, $(cat ../err)"
python3 "$check" slots Data/small.bin.part ../small.bin >/dev/null && ok "no stored slot differs" || fail "a slot differs"

# Wrong arguments.
status=0
"$tool" cat Orh.mfil 2>/dev/null || status=$?
[[ $status -eq 2 ]] && ok "wrong arguments: exit 2" || fail "wrong arguments: status $status"

((failures == 0)) || { echo "$failures checks failed"; exit 1; }
