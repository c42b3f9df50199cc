#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs the PromQL target for a
# bounded time on the project's seed corpus. Exits non-zero on a finding (a
# crash, a sanitizer report, a broken fixed point, a slow input or a leak).
#   scripts/fuzz.sh [seconds]      (default 60)
# Findings are written to build/fuzz/findings/; inputs that grew coverage to
# build/fuzz/corpus/promql/, which later runs start from.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build="$root/build/fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DVANTREL_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target promql_fuzz

work="$build/corpus/promql"
findings="$build/findings"
mkdir -p "$work" "$findings"

# libFuzzer stops by itself after max_total_time; timeout(1) is the backstop
# should it not.
status=0
timeout --kill-after=10 $((seconds + 120)) \
  "$build/fuzz/promql_fuzz" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -dict="$root/fuzz/promql.dict" -artifact_prefix="$findings/" -print_final_stats=1 \
  "$work" "$root/fuzz/corpus/promql" || status=$?

if [ "$status" -ne 0 ]; then
  echo "fuzz: finding or failure (status $status); see $findings" >&2
  exit "$status"
fi
echo "fuzz: no finding in ${seconds}s"
