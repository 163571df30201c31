#!/bin/sh
# Makes a self-signed test certificate and its key with the openssl command, for tests of STUN
# over TLS: DIR/NAME.crt and DIR/NAME.key (PEM, key without a pass phrase), valid for two days
# for the names localhost and 127.0.0.1 and ::1. Keys are made at test time, never kept.
#   tests/support/make-test-cert.sh DIR [NAME] [rsa|ec]
set -eu
dir=${1:?usage: make-test-cert.sh DIR [NAME] [rsa|ec]}
name=${2:-server}
kind=${3:-rsa}
case $kind in
  rsa) key="-newkey rsa:2048" ;;
  ec) key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1" ;;
  *) echo "make-test-cert.sh: key kind '$kind' is neither rsa nor ec" >&2; exit 2 ;;
esac
mkdir -p "$dir"
# shellcheck disable=SC2086
openssl req -x509 $key -nodes -days 2 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
  -keyout "$dir/$name.key" -out "$dir/$name.crt" 2>/dev/null
chmod 600 "$dir/$name.key"
