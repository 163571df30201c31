#!/usr/bin/env bash
# Installs the Debian packages a purpose needs, only those that are missing.
#   scripts/deps.sh run    what building and running the programs needs
#   scripts/deps.sh test   what the whole test command needs
set -euo pipefail
purpose=${1:-test}
base=(g++ cmake ninja-build pkg-config libssl-dev qt6-base-dev libcpp-httplib-dev libsystemd-dev)
testing=(clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
         coturn stun-client python3 python3-aioice python3-prometheus-client tshark xvfb xauth
         gnuplot-nox valgrind iproute2 nftables golang-go golang-github-pion-stun-dev haproxy
         mmdebstrap lintian python3-yaml man-db dpkg-dev openssl)
case "$purpose" in
  run) wanted=("${base[@]}") ;;
  test) wanted=("${base[@]}" "${testing[@]}") ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
