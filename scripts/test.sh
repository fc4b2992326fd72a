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

# Each phase's wall time, collected and printed again at the end so that
# the figures of a run can be read off its log.
PHASES=()
timed() {
  local name="$1"; shift
  local t0=$SECONDS
  "$@"
  local line
  line=$(printf '%-18s %3dm%02ds' "$name" $(((SECONDS - t0) / 60)) $(((SECONDS - t0) % 60)))
  PHASES+=("$line")
  echo "== time: $line"
}

run_suite() {
  local label="$1" dir="$2"; shift 2
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  timed "$label build" cmake --build "$dir" -j "$JOBS"
  timed "$label tests" ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 900
}

if [ "${MIREL_SANITIZE:-0}" = "1" ]; then
  echo "== sanitizer build (address, undefined) =="
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite sanitizer build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIREL_SANITIZE=ON -DMIREL_DEBUG_INFO=-g1
fi

echo "== release build =="
run_suite release build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIREL_DEBUG_INFO=-g0

echo "== wall time per phase =="
printf '%s\n' "${PHASES[@]}"
