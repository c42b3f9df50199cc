#!/usr/bin/env bash
# Starts or stops Keystone (uwsgi, one process) behind stunnel TLS on 127.0.0.1.
#   scripts/peers/keystone.sh start    prints the TLS port; set-up runs once per state dir
#   scripts/peers/keystone.sh stop
#   scripts/peers/keystone.sh status
# State in ${VANTREL_PEERS_DIR:-/tmp/vantrel-peers}/keystone: "port" (TLS), "http-port",
# keystone.conf, keystone.db, keys, PID files and logs.
set -euo pipefail
exec python3 "$(dirname "$0")/peerctl.py" keystone "$@"
