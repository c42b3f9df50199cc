#!/usr/bin/env bash
# Installs the Debian packages that building, testing, the demo and the
# benchmark need. Only missing packages are installed; safe to run again.
#   scripts/install-deps.sh [build] [test] [peers] [bench] [ops] [container]   (default: build test)
set -euo pipefail

build=(cmake ninja-build g++ pkg-config ccache python3 prometheus-cpp-dev
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev zlib1g-dev libre2-dev libssl-dev libicu-dev libjemalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format)
# iproute2, nftables and vde2: the peers in network namespaces behind a wire
# that delays, loses and cuts (tests/netchaos).
test=(prometheus curl openssl ca-certificates python3 groff-base man-db bash bash-completion zsh
  iproute2 nftables vde2)
peers=(keystone uwsgi-plugin-python3 stunnel4)
bench=(wrk nginx-light haproxy golang-go valgrind strace linux-perf)
# The Debian package, its unit's checks and the load balancer in front.
ops=(dpkg-dev lintian systemd haproxy)
# A Debian 12 root booted with systemd, for the unit's test in a container.
container=(systemd-container debootstrap)

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build test)

wanted=()
for g in "${groups[@]}"; do
  case "$g" in
  build) wanted+=("${build[@]}") ;;
  test) wanted+=("${test[@]}") ;;
  peers) wanted+=("${peers[@]}") ;;
  bench) wanted+=("${bench[@]}") ;;
  ops) wanted+=("${ops[@]}") ;;
  container) wanted+=("${container[@]}") ;;
  *) echo "unknown group: $g" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
# Debian's maintainer scripts must not start services (keystone, nginx, prometheus).
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee /usr/sbin/policy-rc.d >/dev/null
  "${sudo[@]}" chmod +x /usr/sbin/policy-rc.d
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
