#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, then again under ASan+UBSan
# (the module's tests too, against the module of that build) and under TSan, then each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
qvx_install_deps
qvx_install_npm

jobs=$(nproc)
fuzz_seconds=${QVX_FUZZ_SECONDS:-20}

# Tests write only under temporary folders. From here on everything runs with a home of its own, so the
# user's home is left as it was found, and that home must stay empty: anything in it is a test writing
# where it should not. The installers above ran with the real one (npm's cache, apt).
test_home=$(mktemp -d "${TMPDIR:-/tmp}/qvx-home.XXXXXX")
trap 'chmod -R u+w "$test_home" 2>/dev/null; rm -rf "$test_home"' EXIT
export HOME=$test_home
unset XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME XDG_STATE_HOME
home_untouched() {  # what has just run
  local written
  written=$(cd "$test_home" && find . -mindepth 1 | sort | head -n 20)
  [ -z "$written" ] && return 0
  echo "$1 wrote into \$HOME ($test_home); tests write only under temporary folders:" >&2
  echo "$written" >&2
  exit 1
}

build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQVX_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== build (release with debug info)"
build build
echo "== tests"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 300)
home_untouched "the tests"

echo "== module tests (node)"
node --test tests/src/
home_untouched "the module tests"

echo "== benchmarks (quick)"
for b in build/bench_*; do
  [ -x "$b" ] || continue
  QVX_BENCH_QUICK=1 "$b"
done
QVX_BENCH_QUICK=1 node bench/exchanger.js
QVX_BENCH_QUICK=1 node bench/publish_feed.js
home_untouched "the benchmarks"

echo "== build (AddressSanitizer + UBSan)"
build build-asan -DCMAKE_BUILD_TYPE=Debug -DQVX_SANITIZE=ON -DQVX_BENCH=OFF
echo "== tests under sanitizers"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   ctest --output-on-failure -j "$jobs" --timeout 600)
home_untouched "the tests under sanitizers"
echo "== module tests (node) against the sanitizer build"
tools/asan-node.sh --test tests/src/
home_untouched "the module tests under sanitizers"

echo "== build (ThreadSanitizer)"
build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVX_TSAN=ON -DQVX_BENCH=OFF
echo "== tests under ThreadSanitizer"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
   ctest --output-on-failure -j "$jobs" --timeout 600)
home_untouched "the tests under ThreadSanitizer"

if ls fuzz/*.cpp >/dev/null 2>&1; then
  echo "== fuzz targets (${fuzz_seconds}s each)"
  CC=clang CXX=clang++ build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVX_FUZZ=ON -DQVX_SANITIZE=ON \
      -DQVX_TESTS=OFF -DQVX_BENCH=OFF -DQVX_WERROR=OFF
  for f in build-fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus="build-fuzz/corpus-$name"
    mkdir -p "$corpus"
    seeds="fuzz/seeds/${name#fuzz_}"
    [ -d "$seeds" ] || seeds=""
    echo "-- $name"
    if ! "$f" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
           -artifact_prefix="build-fuzz/" "$corpus" $seeds >"build-fuzz/$name.log" 2>&1; then
      tail -n 60 "build-fuzz/$name.log"
      echo "fuzz target $name found a fault"
      exit 1
    fi
    grep -E '^stat::number_of_executed_units' "build-fuzz/$name.log" || true
  done
  home_untouched "the fuzz targets"
fi
echo "== all tests passed"
