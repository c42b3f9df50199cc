#!/usr/bin/env bash
# Configures and builds one flavour of the project into build/<flavour>.
#   scripts/build.sh release   optimised service, benchmarks       -> build/release
#                              (profile-guided; VANTREL_PGO=0 without)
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

# The release build is laid out for the paths requests take: a first build of
# the service counts them under a training load (bench/pgo_train.py), and the
# release build is compiled with those counts. About 6-10 % less CPU per
# request in the load benchmark; VANTREL_PGO=0 builds without, faster. Every
# object is rebuilt then, since ninja does not see the profile change under it.
fresh=()
if [ "$flavour" = release ] && [ "${VANTREL_PGO:-1}" != 0 ]; then
  profile=$PWD/build/pgo-profile
  scripts/pgo-profile.sh "$profile" "${args[@]}" "$@"
  args+=(-DVANTREL_PGO=use -DVANTREL_PGO_DIR="$profile")
  fresh=(--fresh)
  clean=1
elif [ "$flavour" = release ]; then
  args+=(-DVANTREL_PGO=)
fi

# The TSan build is for the tests labelled "concurrency" only.
targets=()
[ "$flavour" != tsan ] || targets=(--target concurrency_tests)
# One target only (VANTREL_TARGET=vantrel: the service, as the load benchmark builds it).
[ -z "${VANTREL_TARGET:-}" ] || targets=(--target "$VANTREL_TARGET")

# Under a profile, configured afresh, as the training build was (scripts/pgo-profile.sh).
cmake "${fresh[@]}" -S . -B "build/$flavour" -G Ninja "${args[@]}" "$@" >/dev/null
[ -z "${clean:-}" ] || cmake --build "build/$flavour" --target clean >/dev/null
cmake --build "build/$flavour" -j"$jobs" "${targets[@]}"
