#!/usr/bin/env bash
# Installs what the build needs, checks the includes against the library layers, builds the
# optimised and the sanitizer configurations (and the fuzz targets when clang is there) in
# parallel, checks the names, and runs every test in each; the ThreadSanitizer configuration builds and runs only
# the tests labelled tsan.
#   scripts/test.sh [ctest arguments...]      e.g. scripts/test.sh -L core
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMORAN_BUILD_DIR:-$root/build}
jobs=$(nproc)

"$root/scripts/deps.sh"
# Wrong-way includes fail before anything is built.
bash "$root/scripts/check-includes.sh"

configure() { # dir, cmake arguments...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DVELMORAN_WERROR=ON "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
}
# Each build tree gets its own archive key pair; the private half stays in the tree (mode 0600)
# and reaches only the tests, through the CTest environment.
make_key() { # dir
  local keys=$1/keys
  [[ -s $keys/archive.pem && -s $keys/archive.pub.pem ]] && return 0
  mkdir -p "$keys" && chmod 700 "$keys" &&
    (umask 077 && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$keys/archive.pem" 2>/dev/null) &&
    openssl pkey -in "$keys/archive.pem" -pubout -out "$keys/archive.pub.pem"
}
build_config() { # dir, cmake arguments... (BUILD_TARGET=name builds only that target)
  local dir=$1
  mkdir -p "$dir"
  make_key "$dir" || { echo "cannot make the archive key of $dir"; return 1; }
  configure "$@" -DVELMORAN_ARCHIVE_KEY_PEM="$dir/keys/archive.pub.pem" \
    -DVELMORAN_ARCHIVE_TEST_PRIVATE_KEY="$dir/keys/archive.pem" && cmake --build "$dir" -j "$jobs" ${BUILD_TARGET:+--target "$BUILD_TARGET"} >"$dir.build.log" 2>&1 ||
    { tail -n 200 "$dir.build.log" 2>/dev/null; echo "build failed: $dir"; return 1; }
}

configs=(release asan tsan)
pids=()
build_config "$build/release" -DCMAKE_BUILD_TYPE=Release & pids+=($!)
# The ASan build names 127.0.0.1 as its US statistics tracker, so that the streamed patch's reports
# reach a listener of the test's own inside a network namespace (patcher_streamed_tracker_report).
build_config "$build/asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORAN_SANITIZE=ON -DVELMORAN_BENCH=OFF \
  -DVELMORAN_TRACKER_HOST_US=127.0.0.1 & pids+=($!)
BUILD_TARGET=tsan_tests build_config "$build/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORAN_TSAN=ON \
  -DVELMORAN_BENCH=OFF & pids+=($!)
if command -v clang++ >/dev/null; then
  configs+=(fuzz)
  build_config "$build/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DVELMORAN_FUZZ=ON -DVELMORAN_TESTS=OFF & pids+=($!)
fi
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
[[ $failed -eq 0 ]] || exit 1
# Names against .clang-tidy's naming rules, over the files the release build compiles.
bash "$root/scripts/check-naming.sh" "$build/release"
# The results that may not be dropped, and the drops made on purpose, per folder.
bash "$root/scripts/count-results.sh" "$build/release"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
status=0
failed_configs=()
for config in "${configs[@]}"; do
  echo "=== tests: $config ==="
  no_tests=error
  only=()
  [[ $config == fuzz ]] && no_tests=ignore
  [[ $config == tsan ]] && { no_tests=ignore; only=(-L tsan); }
  (cd "$build/$config" && ctest -j "$jobs" --output-on-failure --no-tests=$no_tests "${only[@]}" "$@") ||
    { status=1; failed_configs+=("$config"); }
done
# What the run leaves on disk, each build folder's size (a clean clone's four stay under 8 GB).
echo "=== build folder sizes ==="
du -sh "${configs[@]/#/$build/}" || true
du -sch "${configs[@]/#/$build/}" 2>/dev/null | tail -n 1 || true
# A failure's output scrolls far above the end of a long run: repeat the end of each failed
# test's output last, where a reader of the run's tail sees it, after its lines that say what
# failed (marked "  > ").
for config in "${failed_configs[@]}"; do
  temporary=$build/$config/Testing/Temporary
  echo "=== failed in $config ==="
  [[ -s $temporary/LastTestsFailed.log ]] || continue
  cut -d: -f2- "$temporary/LastTestsFailed.log" | while IFS= read -r name; do
    echo "--- $name (the end of its output)"
    awk -v name="$name" '
      /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); inside = ($0 == name); n = 0; next }
      inside && /^<end of output>$/ { for (i = (n > 60 ? n - 60 : 0); i < n; ++i) print lines[i % 60]; inside = 0; next }
      inside && /FAIL|Failure|ERROR: |runtime error|Timeout/ && shown < 20 { print "  > " $0; ++shown }
      inside { lines[n % 60] = $0; ++n }' "$temporary/LastTest.log"
  done
done
exit $status
