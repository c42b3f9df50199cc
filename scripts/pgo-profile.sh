#!/usr/bin/env bash
# Gathers the profile that a profile-guided build is compiled with:
#   scripts/pgo-profile.sh PROFILE-DIR [cmake arguments of that build]
# Builds the service with VANTREL_PGO=generate into build/pgo-train, with the
# same arguments, so that its code is the build's code; runs the training load
# (bench/pgo_train.py) against it on loopback; leaves the counts in PROFILE-DIR,
# ready for a build with -DVANTREL_PGO=use -DVANTREL_PGO_DIR=PROFILE-DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
profile=$(realpath -m "$1")
shift
rm -rf "$profile"
# Afresh: a setting left in the cache by another build (the package's flags)
# would give code other than the build's, and GCC refuses a profile that does
# not match the code.
cmake --fresh -S . -B build/pgo-train -G Ninja "$@" -DVANTREL_TESTS=OFF -DVANTREL_BENCH=OFF \
  -DVANTREL_PGO=generate -DVANTREL_PGO_DIR="$profile" >/dev/null
cmake --build build/pgo-train -j"${VANTREL_JOBS:-2}" --target vantrel
python3 bench/pgo_train.py --vantrel build/pgo-train/cmd/vantrel/vantrel
