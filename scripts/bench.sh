#!/usr/bin/env bash
# Builds and runs every benchmark in bench/, writing one JSON result file per
# executable into bench-results/. Not part of the test run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIREL_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j "${JOBS:-$(nproc)}"
mkdir -p bench-results
for exe in build-bench/bench/bench_* build-bench/bench/*/bench_*; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  name="$(basename "$exe")"
  if [ -n "${BENCH_FILTER:-}" ]; then
    "$exe" --benchmark_filter="$BENCH_FILTER" --benchmark_out="bench-results/$name.json" --benchmark_out_format=json
  else
    "$exe" --benchmark_out="bench-results/$name.json" --benchmark_out_format=json
  fi
done
