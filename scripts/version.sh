#!/usr/bin/env bash
# Prints the version of this tree, as the package and the binary carry it:
# from `git describe`, a tag v1.2.0 gives 1.2.0, three commits later
# 1.2.0+3.g<hash>; without a tag 0~<commits>.g<hash>; ".dirty" marks
# uncommitted changes. VANTREL_VERSION overrides it; outside a git checkout
# it is 0~unknown.
set -euo pipefail
cd "$(dirname "$0")/.."

version() {
  if [ -n "${VANTREL_VERSION:-}" ]; then
    echo "$VANTREL_VERSION"
    return
  fi
  local tagged described dirty=""
  if tagged=$(git describe --tags --match 'v[0-9]*' --abbrev=12 --dirty 2>/dev/null); then
    tagged=${tagged#v}
    case "$tagged" in *-dirty) dirty=dirty tagged=${tagged%-dirty} ;; esac
    # A hyphen would start a Debian revision: v1.2.0-rc1 becomes 1.2.0~rc1.
    if [[ $tagged =~ ^(.*)-([0-9]+)-g([0-9a-f]+)$ ]]; then
      tagged=${BASH_REMATCH[1]}
      echo "${tagged//-/\~}+${BASH_REMATCH[2]}.g${BASH_REMATCH[3]}${dirty:+.dirty}"
    else
      echo "${tagged//-/\~}${dirty:++dirty}"
    fi
  elif described=$(git describe --always --abbrev=12 --dirty 2>/dev/null); then
    echo "0~$(git rev-list --count HEAD).g${described/-dirty/.dirty}"
  else
    echo "version: no git history here (set VANTREL_VERSION); calling it 0~unknown" >&2
    echo "0~unknown"
  fi
}
version
