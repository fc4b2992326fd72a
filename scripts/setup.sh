#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config
  libfftw3-dev nlohmann-json3-dev libboost-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsoxr-dev
  python3 python3-pytest python3-websockets python3-jsonschema
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  # A freshly booted machine often runs its own package job first: wait for
  # the package manager's locks (up to 20 minutes) instead of failing at once.
  # apt waits for the dpkg lock itself; the package lists' lock of `update`
  # takes no time-out, so that step is retried while the lock is held.
  LOCK_WAIT=(-o DPkg::Lock::Timeout=1200)
  deadline=$((SECONDS + 1200))
  until out=$($SUDO apt-get "${LOCK_WAIT[@]}" update -q 2>&1); do
    if ((SECONDS < deadline)) && grep -qE 'Could not get lock|Unable to lock' <<<"$out"; then
      echo "setup: waiting for the package manager's lock..." >&2
      sleep 10
      continue
    fi
    printf '%s\n' "$out" >&2
    exit 1
  done
  printf '%s\n' "$out"
  $SUDO apt-get "${LOCK_WAIT[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi
