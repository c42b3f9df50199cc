#!/usr/bin/env bash
# A throwaway certificate authority for tests on loopback.
#
#   scripts/test-ca.sh install DIR    DIR/ca.crt, DIR/ca.key and DIR/server.crt, DIR/server.key
#                                     (for IP:127.0.0.1, IP:::1 and DNS:localhost), the CA added to
#                                     the system's trusted roots
#   scripts/test-ca.sh untrusted DIR  DIR/server.crt, DIR/server.key: self-signed for the same
#                                     names, trusted by nobody (DIR must not be an install DIR)
#   scripts/test-ca.sh remove         the CA taken out of the system's trusted roots and forgotten
#
# Safe to run again and from several test runs at once: the machine has one test CA (kept in
# $VANTREL_TEST_CA_HOME, default /var/lib/vantrel-test-ca as root), so every DIR gets a server
# certificate that the installed CA signed. Files already in DIR are kept while they still belong
# to that CA. Adding to the trusted roots needs root (or sudo).
set -euo pipefail

anchor=/usr/local/share/ca-certificates/vantrel-test-ca.crt
names="IP:127.0.0.1,IP:::1,DNS:localhost"
if [ "$(id -u)" -eq 0 ]; then
  home=${VANTREL_TEST_CA_HOME:-/var/lib/vantrel-test-ca}
  sudo=()
else
  home=${VANTREL_TEST_CA_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/vantrel-test-ca}
  sudo=(sudo)
fi

usage() {
  echo "usage: $0 install DIR | untrusted DIR | remove" >&2
  exit 2
}

# Holds a lock on the CA home until the script ends.
lock() {
  mkdir -p "$home"
  exec 9>"$home/.lock"
  flock -w 120 9 || { echo "test-ca: could not lock $home" >&2; exit 1; }
}

# True when $1 (a certificate) and $2 (a key) belong together.
pair() {
  [ -s "$1" ] && [ -s "$2" ] &&
    [ "$(openssl x509 -in "$1" -noout -pubkey 2>/dev/null)" = \
      "$(openssl pkey -in "$2" -pubout 2>/dev/null)" ]
}

# The machine's CA: the one already made, else one that DIR already holds
# (so that earlier DIRs stay valid), else a new one.
make_ca() {
  local dir=$1
  pair "$home/ca.crt" "$home/ca.key" && return 0
  if pair "$dir/ca.crt" "$dir/ca.key"; then
    cp "$dir/ca.key" "$home/ca.key.new" && chmod 600 "$home/ca.key.new"
    cp "$dir/ca.crt" "$home/ca.crt.new"
    mv "$home/ca.key.new" "$home/ca.key"
    mv "$home/ca.crt.new" "$home/ca.crt"
    return 0
  fi
  openssl req -x509 -new -nodes -newkey rsa:2048 -sha256 -days 3650 \
    -subj "/CN=Vantrel test CA $(hostname) $(date -u +%Y%m%dT%H%M%SZ)" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$home/ca.key.new" -out "$home/ca.crt.new" 2>/dev/null
  chmod 600 "$home/ca.key.new"
  mv "$home/ca.key.new" "$home/ca.key"
  mv "$home/ca.crt.new" "$home/ca.crt"
}

make_server() {
  local dir=$1 work
  work=$(mktemp -d)
  openssl req -new -nodes -newkey rsa:2048 -sha256 -subj "/CN=localhost" \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
  cat >"$work/ext" <<EOF
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$names
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EOF
  openssl x509 -req -sha256 -days 825 -in "$work/server.csr" \
    -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -set_serial "0x$(openssl rand -hex 16)" \
    -extfile "$work/ext" -out "$work/server.crt" 2>/dev/null
  # Readable by test servers that drop their privileges.
  chmod 644 "$work/server.key"
  mv "$work/server.key" "$dir/server.key"
  mv "$work/server.crt" "$dir/server.crt"
  rm -rf "$work"
}

install() {
  local dir=$1
  mkdir -p "$dir"
  lock
  make_ca "$dir"
  # A DIR made for an earlier CA starts over.
  if ! cmp -s "$home/ca.crt" "$dir/ca.crt"; then
    rm -f "$dir/server.crt" "$dir/server.key"
    cp "$home/ca.key" "$dir/ca.key.new" && mv "$dir/ca.key.new" "$dir/ca.key"
    cp "$home/ca.crt" "$dir/ca.crt.new" && mv "$dir/ca.crt.new" "$dir/ca.crt"
  fi
  if [ ! -s "$dir/server.crt" ] || [ ! -s "$dir/server.key" ] ||
    ! openssl verify -CAfile "$dir/ca.crt" "$dir/server.crt" >/dev/null 2>&1; then
    make_server "$dir"
  fi
  if ! cmp -s "$home/ca.crt" "$anchor"; then
    "${sudo[@]}" mkdir -p "$(dirname "$anchor")"
    "${sudo[@]}" cp "$home/ca.crt" "$anchor"
    "${sudo[@]}" update-ca-certificates >/dev/null 2>&1
  fi
}

untrusted() {
  local dir=$1
  mkdir -p "$dir"
  if [ -e "$dir/ca.crt" ]; then
    echo "test-ca: $dir holds the trusted CA; give the untrusted certificate a directory of its own" >&2
    exit 1
  fi
  [ -s "$dir/server.crt" ] && [ -s "$dir/server.key" ] && return 0
  openssl req -x509 -new -nodes -newkey rsa:2048 -sha256 -days 825 -subj "/CN=localhost" \
    -addext "basicConstraints=critical,CA:FALSE" \
    -addext "extendedKeyUsage=serverAuth" \
    -addext "subjectAltName=$names" \
    -keyout "$dir/server.key.new" -out "$dir/server.crt.new" 2>/dev/null
  chmod 644 "$dir/server.key.new"
  mv "$dir/server.key.new" "$dir/server.key"
  mv "$dir/server.crt.new" "$dir/server.crt"
}

remove() {
  lock
  if [ -e "$anchor" ]; then
    "${sudo[@]}" rm -f "$anchor"
    # Without --fresh the hashed links to the removed file would stay.
    "${sudo[@]}" update-ca-certificates --fresh >/dev/null 2>&1
  fi
  rm -f "$home/ca.crt" "$home/ca.key"
}

[ $# -ge 1 ] || usage
case "$1" in
install) [ $# -eq 2 ] || usage; install "$2" ;;
untrusted) [ $# -eq 2 ] || usage; untrusted "$2" ;;
remove) [ $# -eq 1 ] || usage; remove ;;
*) usage ;;
esac
