#!/usr/bin/env bash
# Starts or stops a Prometheus on 127.0.0.1 (free port) with back-filled data.
#   scripts/peers/prometheus.sh start NAME DATAFILE   prints the port
#   scripts/peers/prometheus.sh stop NAME
#   scripts/peers/prometheus.sh status NAME
# State (PID file, "port", log, TSDB) in ${VANTREL_PEERS_DIR:-/tmp/vantrel-peers}/prometheus-NAME.
set -euo pipefail
exec python3 "$(dirname "$0")/peerctl.py" prometheus "$@"
