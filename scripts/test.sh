#!/usr/bin/env bash
# The whole test suite, from a fresh Debian 12 machine: installs what is
# missing, builds from scratch, and runs the unit tests under ASan + UBSan,
# the concurrency tests under TSan, the integration tests against the
# optimised binary, the chaos soak, the peers behind a faulty network, the
# end-to-end tests with real Prometheus and Keystone, and a bounded fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh build test peers ops

echo "== unit tests (ASan + UBSan)"
scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j2 -L unit

echo "== concurrency tests (TSan)"
scripts/build.sh tsan
TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build/tsan --output-on-failure -j2 -L concurrency

echo "== integration tests"
scripts/build.sh release
export VANTREL_BIN=$PWD/build/release/cmd/vantrel/vantrel
python3 -m unittest discover -s tests/integration -p 'test_[!e]*.py' -v

echo "== chaos soak (60 s of load, about 3 minutes in all)"
python3 tests/chaos/soak.py --duration 60 --connections 200
echo "== chaos soak with the query limits on (30 s of load)"
python3 tests/chaos/soak.py --duration 30 --connections 200 \
  --service-flag=--max-concurrent-queries=20 --service-flag=--max-concurrent-queries-per-project=5 \
  --service-flag=--max-queued-queries-per-project=20 --service-flag=--queue-timeout=5

echo "== network faults between the service and its peers (about 2.5 min)"
timeout --kill-after=10 600 python3 tests/netchaos/test_netchaos.py -v

if [ -x scripts/e2e.sh ]; then
  echo "== end-to-end tests with real peers"
  scripts/e2e.sh
fi

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzzing (bounded)"
  scripts/fuzz.sh "${VANTREL_FUZZ_SECONDS:-40}"
fi
echo "== all tests passed"
