#!/bin/bash
# STUN over TCP through a real NAT: a client namespace behind an nftables masquerade (source
# ports mapped into a range of its own) in a router namespace, and lynstun in a server
# namespace. The address a TCP Binding answer maps must be the NAT's outside address and a port
# of the NAT's range, not the client's own.
#
# Usage: tcp_mapped.sh LYNSTUN
# Exit 77 (skipped) without root or the tools.
set -u
LYNSTUN=$1
SKIP=77

[ "$(id -u)" = 0 ] || { echo "SKIP: needs root for network namespaces"; exit $SKIP; }
for tool in ip nft python3; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is not installed"; exit $SKIP; }
done

ID=$$
C=ltcp-c$ID; N=ltcp-n$ID; S=ltcp-s$ID
SERVER_PID=
WORK=$(mktemp -d /tmp/lynstun-tcpnat-XXXXXX)
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  ip netns del $C 2>/dev/null; ip netns del $N 2>/dev/null; ip netns del $S 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

ip netns add $C && ip netns add $N && ip netns add $S || { echo "SKIP: cannot add namespaces"; exit $SKIP; }
ip link add ltc${ID}a netns $C type veth peer name ltc${ID}b netns $N || exit 1
ip link add lts${ID}a netns $N type veth peer name lts${ID}b netns $S || exit 1
ip -n $C addr add 198.18.30.2/24 dev ltc${ID}a
ip -n $C link set ltc${ID}a up; ip -n $C link set lo up
ip -n $N addr add 198.18.30.1/24 dev ltc${ID}b; ip -n $N link set ltc${ID}b up
ip -n $N addr add 198.18.40.1/24 dev lts${ID}a; ip -n $N link set lts${ID}a up
ip -n $N link set lo up
ip -n $S addr add 198.18.40.2/24 dev lts${ID}b
ip -n $S link set lts${ID}b up; ip -n $S link set lo up
ip -n $C route add default via 198.18.30.1
ip netns exec $N sysctl -qw net.ipv4.ip_forward=1
ip netns exec $N nft -f - <<NFT || exit 1
table ip nat {
  chain post {
    type nat hook postrouting priority 100;
    oifname "lts${ID}a" meta l4proto tcp masquerade to :40000-40099
  }
}
NFT

ip netns exec $S "$LYNSTUN" --headless --host 198.18.40.2 --port 3478 >"$WORK/lynstun.log" 2>&1 &
SERVER_PID=$!

# The client binds a port outside the NAT's range, sends a Binding request over TCP and prints
# its own port and the mapped address of the answer.
RESULT=$(ip netns exec $C python3 - <<'PY'
import os, socket, struct, sys, time
for _ in range(50):
    try:
        s = socket.socket()
        s.bind(("198.18.30.2", 50123))
        s.settimeout(5)
        s.connect(("198.18.40.2", 3478))
        break
    except OSError:
        s.close()
        time.sleep(0.1)
else:
    sys.exit("no connection")
tid = os.urandom(12)
s.sendall(struct.pack("!HHI", 1, 0, 0x2112A442) + tid)
data = b""
while len(data) < 20 or len(data) < 20 + struct.unpack("!H", data[2:4])[0]:
    chunk = s.recv(4096)
    if not chunk:
        sys.exit("connection ended")
    data += chunk
at = 20
while at + 4 <= len(data):
    kind, length = struct.unpack("!HH", data[at:at + 4])
    if kind == 0x0020:
        port = struct.unpack("!H", data[at + 6:at + 8])[0] ^ 0x2112
        ip = ".".join(str(b ^ c) for b, c in zip(data[at + 8:at + 12], b"\x21\x12\xa4\x42"))
        print(f"{s.getsockname()[1]} {ip} {port}")
        sys.exit(0)
    at += 4 + (length + 3) // 4 * 4
sys.exit("no XOR-MAPPED-ADDRESS")
PY
)
RC=$?
echo "client port, mapped address and port: $RESULT"
[ $RC = 0 ] || { cat "$WORK/lynstun.log"; echo "FAIL: no answer over TCP"; exit 1; }
read -r OWN IP PORT <<<"$RESULT"
[ "$IP" = 198.18.40.1 ] || { echo "FAIL: mapped address $IP is not the NAT's outside address"; exit 1; }
[ "$PORT" -ge 40000 ] && [ "$PORT" -le 40099 ] ||
  { echo "FAIL: mapped port $PORT is not one of the NAT's (own port $OWN)"; exit 1; }
echo "ok"
