#!/usr/bin/env bash
# Configures and builds one flavour of the project into build/<flavour>.
#   scripts/build.sh release   optimised service, benchmarks       -> build/release
#   scripts/build.sh asan      unit tests under ASan + UBSan       -> build/asan
#   scripts/build.sh tsan      concurrency tests under TSan        -> build/tsan
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
shift || true
jobs=${VANTREL_JOBS:-2}

case "$flavour" in
release) args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O3 -g -DNDEBUG" -DVANTREL_WERROR=ON
  -DVANTREL_BENCH=ON) ;;
asan) args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DVANTREL_WERROR=ON
  -DVANTREL_SANITIZE=ON -DVANTREL_BENCH=OFF) ;;
tsan) args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DVANTREL_WERROR=ON
  -DVANTREL_TSAN=ON -DVANTREL_BENCH=OFF) ;;
*) echo "unknown flavour: $flavour (release, asan or tsan)" >&2; exit 2 ;;
esac

# The TSan build is for the tests labelled "concurrency" only.
targets=()
[ "$flavour" != tsan ] || targets=(--target concurrency_tests)

cmake -S . -B "build/$flavour" -G Ninja "${args[@]}" "$@" >/dev/null
cmake --build "build/$flavour" -j"$jobs" "${targets[@]}"
