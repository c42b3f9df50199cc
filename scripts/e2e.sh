#!/usr/bin/env bash
# End-to-end tests through the service binary against real peers on loopback: two
# Prometheus servers with the sample data (everything, and p1's series only),
# Keystone behind TLS, and the session back-end stand-in.
#   scripts/e2e.sh [unittest arguments]        e.g. scripts/e2e.sh -k Revocation
# Binary: $VANTREL_BIN (default build/release/cmd/vantrel/vantrel, built if missing).
# Peer state: $VANTREL_PEERS_DIR (default /tmp/vantrel-peers); Keystone's set-up is
# kept there, so only the first run on a machine pays for it. Peers that this script
# starts are stopped when it ends; peers found running are left running.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export VANTREL_PEERS_DIR=${VANTREL_PEERS_DIR:-/tmp/vantrel-peers}
export VANTREL_BIN=${VANTREL_BIN:-$root/build/release/cmd/vantrel/vantrel}
peerctl=(python3 "$root/scripts/peers/peerctl.py")

scripts/install-deps.sh test
if ! scripts/install-deps.sh peers; then
  echo "e2e: the Keystone packages (keystone uwsgi-plugin-python3 stunnel4) could not be" \
    "installed; the tests that need Keystone will be skipped" >&2
fi
[ -x "$VANTREL_BIN" ] || scripts/build.sh release

stops=()
cleanup() {
  local i
  for ((i = ${#stops[@]} - 1; i >= 0; i--)); do
    eval "${peerctl[*]} ${stops[i]}" || true
  done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# start NAME START-ARGS... : starts a peer unless it runs, and remembers to stop it.
start() {
  local name=$1 kind=$2
  shift 2
  local status_args=("$kind" status)
  [ "$kind" = prometheus ] && status_args+=("$1")
  if "${peerctl[@]}" "${status_args[@]}" >/dev/null 2>&1; then
    echo "e2e: $name already running"
    return
  fi
  local t0=$SECONDS
  "${peerctl[@]}" "$kind" start "$@" >/dev/null
  if [ "$kind" = prometheus ]; then stops+=("prometheus stop $1"); else stops+=("$kind stop"); fi
  echo "e2e: $name started in $((SECONDS - t0)) s"
}

start prometheus-full prometheus full tests/fixtures/prometheus/full.om
start prometheus-p1 prometheus p1 tests/fixtures/prometheus/p1.om
if [ -x /usr/bin/keystone-manage ]; then start keystone keystone; fi
start session session

t0=$SECONDS
status=0
timeout --kill-after=10 1200 python3 -m unittest discover -s tests/integration -p 'test_e2e_*.py' -v "$@" ||
  status=$?
echo "e2e: tests took $((SECONDS - t0)) s"
exit $status
