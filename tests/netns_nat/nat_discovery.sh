#!/bin/bash
# NAT behaviour discovery through a real NAT: a client namespace behind an nftables masquerade in
# a router namespace, and a server namespace with two addresses. Checks that lynstun-client
# --nat classifies the NAT truly against lynstun, that turnutils_natdiscovery and the
# classic `stun` client reach the same verdicts against lynstun as against coturn on the same
# addresses, and that over TCP the mapped address is the NAT's outside address and port (for
# lynstun once it listens on TCP).
#
# Usage: nat_discovery.sh LYNSTUN LYNSTUN_CLIENT CASE
#   CASE masquerade: endpoint-independent mapping, address-and-port-dependent filtering
#   CASE random:     masquerade random, address-and-port-dependent mapping
# Exit 77 (skipped) without root or the tools.
set -u
LYNSTUN=$1
CLIENT=$2
CASE=$3
SKIP=77
INTEROP=$(cd "$(dirname "$0")/../interop" && pwd)

[ "$(id -u)" = 0 ] || { echo "SKIP: needs root for network namespaces"; exit $SKIP; }
for tool in ip nft turnserver turnutils_natdiscovery stun; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is not installed"; exit $SKIP; }
done
case $CASE in
  masquerade) MASQ_OPTS="" ;;
  random) MASQ_OPTS="random" ;;
  *) echo "unknown case $CASE"; exit 2 ;;
esac

ID=$$
C=lnat-c$ID; N=lnat-n$ID; S=lnat-s$ID
SERVER_PID=
WORK=$(mktemp -d /tmp/lynstun-nat-XXXXXX)
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  ip netns del $C 2>/dev/null; ip netns del $N 2>/dev/null; ip netns del $S 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
FAILED=0
fail() { echo "FAIL: $*"; FAILED=1; }

ip netns add $C && ip netns add $N && ip netns add $S || { echo "SKIP: cannot add namespaces"; exit $SKIP; }
ip link add lnc${ID}a netns $C type veth peer name lnc${ID}b netns $N || exit 1
ip link add lns${ID}a netns $N type veth peer name lns${ID}b netns $S || exit 1
ip -n $C addr add 198.18.10.2/24 dev lnc${ID}a
ip -n $C link set lnc${ID}a up; ip -n $C link set lo up
ip -n $N addr add 198.18.10.1/24 dev lnc${ID}b; ip -n $N link set lnc${ID}b up
ip -n $N addr add 198.18.20.1/24 dev lns${ID}a; ip -n $N link set lns${ID}a up
ip -n $N link set lo up
ip -n $S addr add 198.18.20.2/24 dev lns${ID}b; ip -n $S addr add 198.18.20.3/24 dev lns${ID}b
ip -n $S link set lns${ID}b up; ip -n $S link set lo up
ip -n $C route add default via 198.18.10.1
ip netns exec $N sysctl -qw net.ipv4.ip_forward=1
ip netns exec $N nft -f - <<NFT || exit 1
table ip nat {
  chain post {
    type nat hook postrouting priority 100;
    oifname "lns${ID}a" masquerade $MASQ_OPTS
  }
}
NFT

# Waits until something in the server namespace answers a Binding request on 198.18.20.3:3479.
wait_ready() {
  for _ in $(seq 50); do
    ip netns exec $C "$CLIENT" 198.18.20.3:3479 --rto 100 >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

start_lynstun() {
  ip netns exec $S "$LYNSTUN" --headless --host 198.18.20.2 --port 3478 \
    --other-host 198.18.20.3 --other-port 3479 >"$WORK/lynstun.log" 2>&1 &
  SERVER_PID=$!
  wait_ready || { cat "$WORK/lynstun.log"; echo "FAIL: lynstun did not start"; exit 1; }
}

start_coturn() {
  ip netns exec $S turnserver -n -L 198.18.20.2 -L 198.18.20.3 -p 3478 --alt-listening-port 3479 \
    -S -z --no-cli --no-tls --no-dtls --userdb "$WORK/db" --pidfile "$WORK/pid" \
    --log-file "$WORK/coturn.log" --simple-log >/dev/null 2>&1 &
  SERVER_PID=$!
  wait_ready || { echo "FAIL: coturn did not start"; exit 1; }
}

stop_server() {
  kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null; SERVER_PID=
}

# The verdict lines of turnutils_natdiscovery, without addresses and ports.
natdiscovery() {
  ip netns exec $C turnutils_natdiscovery -m -f 198.18.20.2 2>&1 |
    grep -E 'NAT with|Independ|Dependent|No NAT' | sed -E 's/[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+//g'
}

# Over TCP the mapped address is the NAT's outside address and port: a Binding request on a
# connection held open while the server's namespace lists the connection's remote end.
tcp_mapped() { # NAME
  # The interop tests' Binding over TCP, its connection held open for a moment.
  ip netns exec $C python3 -B -c "
import sys, time
sys.path.insert(0, '$INTEROP')
from tcp_interop import raw_binding
def hold(mapped):
    print('%s:%d' % mapped if mapped else 'none', flush=True)
    time.sleep(1.5)
raw_binding(3478, host='198.18.20.2', while_open=hold)
" >"$WORK/tcp.out" 2>&1 &
  local pid=$!
  sleep 0.7
  local seen
  # The established connections of port 3478 in the server's namespace, from /proc (ss needs
  # socket diagnostics, which not every kernel offers).
  seen=$(ip netns exec $S python3 -c '
import socket, struct
for line in open("/proc/net/tcp").readlines()[1:]:
    f = line.split()
    rip, rport = f[2].split(":")
    if f[3] == "01" and int(f[1].split(":")[1], 16) == 3478:
        print(socket.inet_ntoa(struct.pack("<I", int(rip, 16))) + ":" + str(int(rport, 16)))
' | head -1)
  wait $pid
  local mapped
  mapped=$(head -1 "$WORK/tcp.out")
  echo "$1 over TCP: mapped $mapped, the server sees $seen"
  case $mapped in 198.18.20.1:*) ;; *) fail "$1: mapped address over TCP is not the NAT's: $mapped" ;; esac
  [ "$mapped" = "$seen" ] || fail "$1: mapped $mapped over TCP, but the server sees $seen"
}

# The classification of the classic client.
classic() {
  ip netns exec $C stun 198.18.20.2 2>&1 | grep -E 'Primary:' | head -1
}

case $CASE in
  masquerade) MAPPING=endpoint-independent ;;
  random) MAPPING=address-and-port-dependent ;;
esac

start_lynstun
OUT=$(ip netns exec $C "$CLIENT" 198.18.20.2 --nat --rto 100 2>&1); RC=$?
echo "$OUT"
[ $RC = 0 ] || fail "lynstun-client --nat exited with $RC"
echo "$OUT" | grep -qx "NAT-MAPPING $MAPPING" || fail "mapping is not $MAPPING"
echo "$OUT" | grep -qx "NAT-FILTERING address-and-port-dependent" ||
  fail "filtering is not address-and-port-dependent"
LYN_DISCOVERY=$(natdiscovery)
LYN_CLASSIC=$(classic)
if "$LYNSTUN" --help 2>/dev/null | grep -q -- --no-tcp; then
  tcp_mapped lynstun
else
  echo "lynstun over TCP: not checked, this lynstun does not listen on TCP"
fi
stop_server

start_coturn
TURN_DISCOVERY=$(natdiscovery)
TURN_CLASSIC=$(classic)
tcp_mapped coturn
stop_server

echo "natdiscovery against lynstun:"; echo "$LYN_DISCOVERY"
echo "natdiscovery against coturn:"; echo "$TURN_DISCOVERY"
[ -n "$TURN_DISCOVERY" ] || fail "natdiscovery gave no verdict against coturn"
[ "$LYN_DISCOVERY" = "$TURN_DISCOVERY" ] || fail "natdiscovery verdicts differ"
echo "$LYN_DISCOVERY" | grep -q "Address and Port Dependent Filtering" ||
  fail "natdiscovery did not find address and port dependent filtering"

echo "stun against lynstun: $LYN_CLASSIC"
echo "stun against coturn:  $TURN_CLASSIC"
[ "$LYN_CLASSIC" = "$TURN_CLASSIC" ] || fail "the classic client's verdicts differ"
if [ "$CASE" = masquerade ]; then
  echo "$LYN_CLASSIC" | grep -q "Independent Mapping, Port Dependent Filter" ||
    fail "the classic client did not report independent mapping, port dependent filter"
fi
exit $FAILED
