#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang and runs each for
# a bounded time on the project's seed corpus, two at a time. Exits non-zero
# on a finding (a crash, a sanitizer report, a broken property, a slow input
# or a leak) in any target.
#   scripts/fuzz.sh [seconds] [target...]   (default 40 s each, every target)
# Findings are written to build/fuzz/findings/<target>/, each target's output
# to build/fuzz/logs/<target>.log; inputs that grew coverage go to
# build/fuzz/corpus/<target>/, which later runs start from.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-40}
shift || true
build="$root/build/fuzz"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$root"/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name%_fuzz}")
  done
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DVANTREL_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/%/_fuzz}"

# The dictionary of a target: its own, else the one of its family.
dictionary() {
  case "$1" in
  promql | identity | cli) echo "$root/fuzz/$1.dict" ;;
  *) echo "$root/fuzz/http.dict" ;;
  esac
}

# Inputs as large as a real request head with a long token; the others stay
# small, which keeps the runs fast.
maxLength() {
  case "$1" in
  http_request) echo 131072 ;;
  *) echo 4096 ;;
  esac
}

run() {
  local target=$1
  local work="$build/corpus/$target" findings="$build/findings/$target"
  mkdir -p "$work" "$findings" "$root/fuzz/corpus/$target"
  # libFuzzer stops by itself after max_total_time; timeout(1) is the
  # backstop should it not.
  timeout --kill-after=10 $((seconds + 120)) \
    "$build/fuzz/${target}_fuzz" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$(maxLength "$target")" \
    -dict="$(dictionary "$target")" -artifact_prefix="$findings/" -print_final_stats=1 \
    "$work" "$root/fuzz/corpus/$target" >"$build/logs/$target.log" 2>&1
}

mkdir -p "$build/logs"
declare -A pids=()
failed=()
finish() {
  local pid status=0
  wait -n -p pid "${!pids[@]}" || status=$?
  local target=${pids[$pid]}
  unset "pids[$pid]"
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $target: finding or failure (status $status); see $build/findings/$target" >&2
    tail -n 40 "$build/logs/$target.log" >&2
    failed+=("$target")
  else
    echo "fuzz: $target: no finding in ${seconds}s ($(grep -o 'stat::number_of_executed_units: [0-9]*' \
      "$build/logs/$target.log" | grep -o '[0-9]*$') runs)"
  fi
}
for target in "${targets[@]}"; do
  [ ${#pids[@]} -lt 2 ] || finish
  run "$target" &
  pids[$!]=$target
done
while [ ${#pids[@]} -gt 0 ]; do finish; done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: no finding in ${#targets[@]} targets"
