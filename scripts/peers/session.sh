#!/usr/bin/env bash
# Starts or stops the session back-end stand-in (session-backend.py) on 127.0.0.1.
#   scripts/peers/session.sh start [--sessions FILE] [--plain]   prints the port
#   scripts/peers/session.sh stop
#   scripts/peers/session.sh status
# HTTPS with the test CA's certificate unless --plain. State, the sessions file and the
# record of received requests (requests.jsonl) in ${VANTREL_PEERS_DIR:-/tmp/vantrel-peers}/session.
set -euo pipefail
exec python3 "$(dirname "$0")/peerctl.py" session "$@"
