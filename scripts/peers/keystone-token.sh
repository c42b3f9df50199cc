#!/usr/bin/env bash
# Prints a new Keystone token of USER from the running test Keystone.
#   scripts/peers/keystone-token.sh USER              scoped to the user's own project
#   scripts/peers/keystone-token.sh USER PROJECT      scoped to PROJECT (by name)
#   scripts/peers/keystone-token.sh USER --unscoped
# Users: admin, victor, rita (project admin), alice, carl (p1), bob (p2); password USER-secret.
set -euo pipefail
exec python3 "$(dirname "$0")/peerctl.py" token "$@"
