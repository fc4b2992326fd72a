#!/usr/bin/env bash
# Builds mirel-daemon and the driver plug-in, then runs the daemon on the
# simulated devices: the simulated audio server loads the built plug-in, so
# the virtual device "Orvek Mirel" exists and is the default entry. The
# daemon prints its connection URL ("ws://127.0.0.1:PORT/?token=...") on
# standard output; arguments are passed on (e.g. --port 0, --quiet).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh >/dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${JOBS:-$(nproc)}" --target mirel-daemon OrvekMirelDriver >/dev/null

export MIREL_SIM_PLUGIN="$PWD/build/OrvekMirelDriver.so"
exec build/mirel-daemon "$@"
