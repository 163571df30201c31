#!/bin/bash
# A reflection attack in network namespaces. A router joins four networks: an attacker that
# sends Binding requests with the victim's address as their source (raw sockets), the victim,
# which counts the answer bytes it receives, a client network masqueraded behind the router's
# address (many ports on one address, as behind a carrier-grade NAT) whose sockets keep their
# bindings alive at a realistic rate, and the server running lynstun with its default budgets.
#
# Usage: reflection.sh LYNSTUN REFLECTION_PY
# Exit 77 (skipped) without root or the tools.
set -u
LYNSTUN=$1
HELPER=$2
SKIP=77
SECONDS_RUN=4
BUDGET=8000

[ "$(id -u)" = 0 ] || { echo "SKIP: needs root for network namespaces"; exit $SKIP; }
for tool in ip nft python3; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is not installed"; exit $SKIP; }
done

ID=$$
R=lrefl-r$ID; A=lrefl-a$ID; V=lrefl-v$ID; C=lrefl-c$ID; S=lrefl-s$ID
SERVER_PID=
WORK=$(mktemp -d /tmp/lynstun-refl-XXXXXX)
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  for ns in $R $A $V $C $S; do ip netns del $ns 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

for ns in $R $A $V $C $S; do
  ip netns add $ns || { echo "SKIP: cannot add namespaces"; exit $SKIP; }
done
ip netns exec $R sysctl -qw net.ipv4.ip_forward=1
ip netns exec $R sysctl -qw net.ipv4.conf.all.rp_filter=0
ip netns exec $R sysctl -qw net.ipv4.conf.default.rp_filter=0
# name, namespace, subnet: the router is .1, the host .2
n=0
for pair in "$A 198.18.31" "$V 198.18.32" "$C 198.18.30" "$S 198.18.33"; do
  set -- $pair
  n=$((n + 1))
  ip link add lrf${ID}h$n netns $1 type veth peer name lrf${ID}r$n netns $R || exit 1
  ip -n $R addr add $2.1/24 dev lrf${ID}r$n; ip -n $R link set lrf${ID}r$n up
  ip -n $1 addr add $2.2/24 dev lrf${ID}h$n; ip -n $1 link set lrf${ID}h$n up
  ip -n $1 link set lo up
  ip -n $1 route add default via $2.1
done
ip -n $R link set lo up
# The client network leaves through the router's address on the server's network.
ip netns exec $R nft -f - <<NFT || exit 1
table ip nat {
  chain post {
    type nat hook postrouting priority 100;
    ip saddr 198.18.30.0/24 oifname "lrf${ID}r4" masquerade
  }
}
NFT

ip netns exec $S "$LYNSTUN" --headless --host 198.18.33.2 --port 3478 \
  --metrics 198.18.33.2:9478 >"$WORK/lynstun.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 50); do
  ip netns exec $C python3 "$HELPER" probe 198.18.33.2 3478 && break
  sleep 0.1
done

# The victim counts, the clients keep their bindings alive, the attacker floods: all at once.
ip netns exec $V python3 "$HELPER" victim 198.18.32.2 5000 $((SECONDS_RUN + 1)) >"$WORK/victim" &
VICTIM=$!
ip netns exec $C python3 "$HELPER" clients 198.18.33.2 3478 $SECONDS_RUN >"$WORK/clients" &
CLIENTS=$!
sleep 0.2
ip netns exec $A python3 "$HELPER" attack 198.18.32.2 5000 198.18.33.2 3478 $SECONDS_RUN \
  >"$WORK/attack" || { cat "$WORK/attack"; echo "FAIL: the attacker could not send"; exit 1; }
wait $VICTIM $CLIENTS
DROPPED=$(ip netns exec $S python3 "$HELPER" metric 198.18.33.2 9478 \
  'lynstun_dropped_total{reason="reflection"}')

read -r SENT < "$WORK/attack"
read -r RECEIVED < "$WORK/victim"
read -r ASKED ANSWERED < "$WORK/clients"
echo "attacker sent $SENT forged requests; victim received $RECEIVED bytes in $((SECONDS_RUN + 1)) s"
echo "clients asked $ASKED, got $ANSWERED answers; dropped for reflection: $DROPPED"
FAILED=0
# The budget refills at BUDGET bytes a second after a first second's burst of as many.
LIMIT=$((BUDGET * (SECONDS_RUN + 2)))
[ "$RECEIVED" -gt 0 ] || { echo "FAIL: the victim received nothing: no attack arrived"; FAILED=1; }
[ "$RECEIVED" -le "$LIMIT" ] || { echo "FAIL: the victim received more than $LIMIT bytes"; FAILED=1; }
[ "$ASKED" -gt 0 ] && [ "$ASKED" = "$ANSWERED" ] || { echo "FAIL: clients lost answers"; FAILED=1; }
[ "${DROPPED%.*}" -gt 0 ] 2>/dev/null || { echo "FAIL: no answer counted as dropped"; FAILED=1; }
[ $FAILED = 0 ] && echo "reflection: ok"
exit $FAILED
