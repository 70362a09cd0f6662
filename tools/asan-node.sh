#!/usr/bin/env bash
# Runs node against the ASan+UBSan modules of build-asan (the product and the test module with its
# hooks), with the sanitizer runtimes preloaded into node (node itself is not instrumented, so leak
# detection stays off). Every report, from node or from any node it starts, is written to a folder of
# its own, and one report fails the run, even when the test that caused it passed.
#   tools/asan-node.sh --test tests/src/            tools/asan-node.sh examples/server.js
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export QVXJS_MODULE=${QVXJS_MODULE:-$root/build-asan/qvxjs.node}
export QVXJS_TEST_MODULE=${QVXJS_TEST_MODULE:-$root/build-asan/qvxjs_test.node}
for module in "$QVXJS_MODULE" "$QVXJS_TEST_MODULE"; do
  if [ ! -f "$module" ]; then
    echo "asan-node: $module is missing (build build-asan with -DQVX_SANITIZE=ON)" >&2
    exit 2
  fi
done
cxx=${CXX:-g++}
asan=$("$cxx" -print-file-name=libasan.so)
ubsan=$("$cxx" -print-file-name=libubsan.so)
reports=$(mktemp -d "${TMPDIR:-/tmp}/qvx-asan-node.XXXXXX")
export LD_PRELOAD="$asan:$ubsan${LD_PRELOAD:+:$LD_PRELOAD}"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$reports/asan${QVX_ASAN_OPTIONS:+:$QVX_ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
export QVX_SANITIZER=asan  # for the few bounds a test takes in time
status=0
node "$@" || status=$?
found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
  for f in $found; do
    echo "---- sanitizer report $(basename "$f")"
    cat "$f"
  done
  echo "asan-node: $(echo "$found" | wc -l) sanitizer report(s)" >&2
  [ "$status" -ne 0 ] || status=1
fi
rm -rf "$reports"
exit "$status"
