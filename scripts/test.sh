#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test
# through CTest. With MIREL_SANITIZE=1 (the default in CI) the whole suite is
# built and run a second time under the address and undefined-behaviour
# sanitizers. Both builds leave out full debug information, which would only
# slow them down (the sanitizer build keeps line tables for its reports).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

JOBS="${JOBS:-$(nproc)}"

run_suite() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 900
}

if [ "${MIREL_SANITIZE:-0}" = "1" ]; then
  echo "== sanitizer build (address, undefined) =="
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIREL_SANITIZE=ON -DMIREL_DEBUG_INFO=-g1
fi

echo "== release build =="
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIREL_DEBUG_INFO=-g0
