#!/usr/bin/env bash
# The demo: installs what is missing, builds the optimised service, starts Prometheus
# with the sample data and Keystone behind TLS (or, with --session, the session
# back-end stand-in), runs Vantrel in front on 127.0.0.1:3101 and prints curl
# commands to try. Ctrl-C stops everything this script started.
#   scripts/run.sh [--session]
# VANTREL_BIN=path skips the build and runs that binary; VANTREL_PEERS_DIR moves the
# peers' state (default /tmp/vantrel-peers; Keystone's set-up is kept there).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

mode=keystone
for arg in "$@"; do
  case "$arg" in
  --session) mode=session ;;
  -h | --help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "unknown argument: $arg (try --help)" >&2; exit 2 ;;
  esac
done

listen=127.0.0.1:3101
export VANTREL_PEERS_DIR=${VANTREL_PEERS_DIR:-/tmp/vantrel-peers}
peerctl=(python3 "$root/scripts/peers/peerctl.py")

if [ -z "${VANTREL_BIN:-}" ]; then
  groups=(build test)
  [ "$mode" = keystone ] && groups+=(peers)
  scripts/install-deps.sh "${groups[@]}"
  echo "== building (scripts/build.sh release)"
  scripts/build.sh release
  VANTREL_BIN=$root/build/release/cmd/vantrel/vantrel
else
  groups=(test)
  [ "$mode" = keystone ] && groups+=(peers)
  scripts/install-deps.sh "${groups[@]}"
fi

if ! python3 - "$listen" <<'EOF'; then
import socket, sys
host, port = sys.argv[1].rsplit(":", 1)
s = socket.socket()
try:
    s.bind((host, int(port)))
except OSError as e:
    sys.exit("%s is taken (%s): stop whatever listens there first" % (sys.argv[1], e.strerror))
EOF
  exit 1
fi

stops=()
service_pid=
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  local i
  for ((i = ${#stops[@]} - 1; i >= 0; i--)); do
    "${peerctl[@]}" ${stops[i]} || true
  done
  echo "== stopped"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# remember STOP-ARGS STATUS-ARGS...: a peer that does not run yet is stopped at the end.
remember() {
  local stop_args=$1
  shift
  "${peerctl[@]}" "$@" >/dev/null 2>&1 || stops+=("$stop_args")
}

echo "== starting Prometheus with the sample data (2024-01-01 00:00 to 01:00 UTC)"
remember "prometheus stop demo" prometheus status demo
prom_port=$("${peerctl[@]}" prometheus start demo tests/fixtures/prometheus/full.om)

# With the label APIs, as a Grafana data source needs them.
flags=(--listen-address="$listen" --prometheus-address="127.0.0.1:$prom_port" --enable-label-apis)
if [ "$mode" = keystone ]; then
  echo "== starting Keystone behind TLS (the first start on a machine sets it up: ~20 s)"
  remember "keystone stop" keystone status
  ks_port=$("${peerctl[@]}" keystone start)
  flags+=(--keystone-address="127.0.0.1:$ks_port")
  tokens="TENANT='$("${peerctl[@]}" token alice)'
OTHER='$("${peerctl[@]}" token bob)'
ADMIN='$("${peerctl[@]}" token admin)'"
  tenant_auth='-H "X-Auth-Token: $TENANT"'
  other_auth='-H "X-Auth-Token: $OTHER"'
  admin_auth='-H "X-Auth-Token: $ADMIN"'
  who="alice, a member of project p1"
  other="bob, a member of project p2"
  admin="admin, with role admin on project admin"
  more="More tokens (users admin victor rita alice carl bob): scripts/peers/keystone-token.sh USER"
  note=" (Keystone tokens live one hour)"
else
  echo "== starting the session back-end stand-in"
  remember "session stop" session status
  session_port=$("${peerctl[@]}" session start)
  flags+=(--backend-auth-url="https://127.0.0.1:$session_port/whoami/")
  tokens="TENANT=session-alice
OTHER=session-bob
ADMIN=session-admin"
  tenant_auth='-H "X-Auth-Token: $TENANT" -b session=cookie-alice'
  other_auth='-H "X-Auth-Token: $OTHER" -b session=cookie-bob'
  admin_auth='-H "X-Auth-Token: $ADMIN" -b session=cookie-admin'
  who="the session of alice (project p1)"
  other="the session of bob (project p2)"
  admin="an administrator's session (role admin)"
  more="Sessions: $VANTREL_PEERS_DIR/session/sessions.d/default.json"
  note=""
fi

echo "== starting Vantrel on $listen"
"$VANTREL_BIN" "${flags[@]}" &
service_pid=$!
for _ in $(seq 1 100); do
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "Vantrel did not start" >&2
    exit 1
  fi
  if (exec 3<>"/dev/tcp/${listen%:*}/${listen##*:}") 2>/dev/null; then break; fi
  sleep 0.1
done

url="http://$listen/api/v1"
cat <<EOF

Vantrel is ready on http://$listen, in front of Prometheus 127.0.0.1:$prom_port.
Project ids: p1 = $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["projects"]["p1"])' scripts/peers/projects.json), p2 = $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["projects"]["p2"])' scripts/peers/projects.json).
The sample data lies in 2024: give every query a time (time=, or start= and end=).

Paste these into your shell first$note:
$tokens

As $who: only p1's series
  curl -s $tenant_auth $url/query -G --data-urlencode 'query=sum by (instance, project_id) (rate(vt_cpu_seconds_total[5m]))' -d time=1704070800

  curl -s $tenant_auth $url/query_range --data-urlencode 'query=histogram_quantile(0.9, sum by (le) (rate(vt_http_request_duration_seconds_bucket[5m])))' -d start=1704067200 -d end=1704070800 -d step=300

As $who, a label's values (what Grafana's pickers and variables ask): only p1's instances
  curl -s $tenant_auth $url/label/instance/values -G --data-urlencode 'match[]={__name__=~".*memory.*"}'

As $other: only p2's series
  curl -s $other_auth $url/query -G --data-urlencode 'query=vt_memory_bytes' -d time=1704070800

As $admin, with all_projects=1: every project
  curl -s $admin_auth $url/query -G --data-urlencode 'query=sum by (project_id) (vt_memory_bytes)' -d time=1704070800 -d all_projects=1

Without a credential: 401
  curl -si $url/query -G -d query=up -d time=1704070800

$more
Ctrl-C stops Vantrel and the peers this script started. Vantrel's log follows.

EOF
wait "$service_pid"
