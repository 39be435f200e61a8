#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# once as a normal build and once under AddressSanitizer and
# UndefinedBehaviorSanitizer. Warnings are errors here.
set -euo pipefail
cd "$(dirname "$0")"
./tools/install-deps.sh
jobs=$(nproc)
status=0
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DKESTRUNE_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  # The end-to-end tests start real programs; give each a few cores' room.
  ctest --test-dir "$dir" --output-on-failure -j "$(( jobs > 2 ? jobs / 2 : 2 ))" --timeout 600 || status=1
}
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON -DKESTRUNE_BENCH=OFF
exit $status
