#!/usr/bin/env bash
# The load benchmark in one command: installs what it needs, builds the
# service (Release) and the Go anchor, then runs Vantrel and its anchors on
# loopback and prints the table (also written to build/bench/results.md).
# Not part of the test suite. Bounded: the whole run is stopped after
# BENCH_TIMEOUT seconds (default 1800) whatever happens.
#   bench/run.sh [--no-build] [loadbench.py options: --rounds N --duration S --full ...]
#   VANTREL_BIN=/path/to/vantrel bench/run.sh --no-build
set -euo pipefail
cd "$(dirname "$0")/.."

build=1
if [ "${1:-}" = "--no-build" ]; then
  build=0
  shift
fi

scripts/install-deps.sh build bench

mkdir -p build/bench
if [ "$build" = 1 ]; then
  if [ -z "${VANTREL_BIN:-}" ]; then
    # The release build as operators make it (profile-guided); only the service.
    VANTREL_TARGET=vantrel scripts/build.sh release ||
      echo "warning: the service did not build; the anchors run alone" >&2
  fi
  (cd bench/goproxy && GOFLAGS=-mod=mod GOPROXY=off GOCACHE="$PWD/../../build/bench/gocache" \
    go build -o ../../build/bench/goproxy .)
fi

exec timeout --signal=TERM --kill-after=20 "${BENCH_TIMEOUT:-1800}" \
  python3 bench/loadbench.py "$@"
