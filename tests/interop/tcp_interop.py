#!/usr/bin/python3
"""Interop over TCP: lynstun-client, lynstun-bench and an independent client (pion/stun from
Debian's packaged sources, built offline) against coturn's TCP listener and against the lynstun
program's; haproxy in front of lynstun with the PROXY protocol.

Usage: tcp_interop.py CASE --client BIN --bench BIN --lynstun BIN --work DIR

Cases that need lynstun to listen on TCP (or to take --proxy-protocol-from) exit with status 77,
which ctest reports as skipped, while the lynstun under test does not."""
import argparse
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from interop import TIMEOUT, expect, run

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
HOST = "127.0.0.1"
CLIENT_IP = "127.0.0.2"  # where the clients behind haproxy connect from
PROXY_IP = "127.0.0.3"   # where haproxy connects to lynstun from
COOKIE = 0x2112A442


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def free_port():
    """A port free for TCP and UDP on HOST."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
            t.bind((HOST, 0))
            port = t.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.bind((HOST, port))
            except OSError:
                continue
            return port
    raise SystemExit("no free port")


def wait_tcp(port, proc, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection((HOST, port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class Process:
    """A server process, stopped with SIGTERM (SIGKILL after a few seconds); its output is kept
    for the failure message."""

    def __init__(self, cmd, tcp_port):
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT, text=True)
        if not wait_tcp(tcp_port, self.proc):
            self.stop()
            raise SystemExit(f"{cmd[0]} does not accept on TCP port {tcp_port}: {self.output()}")

    def output(self):
        self.log.seek(0)
        return self.log.read()[-3000:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def coturn():
    if not shutil.which("turnserver"):
        raise SystemExit("turnserver is not installed (scripts/deps.sh test installs coturn)")
    port = free_port()
    work = tempfile.mkdtemp(prefix="tcp-interop-coturn-")
    proc = Process(["turnserver", "--stun-only", "--no-auth", "--listening-ip", HOST,
                    "--listening-port", str(port), "--no-cli", "--no-tls", "--no-dtls",
                    "--log-file", "stdout", "--simple-log",
                    "--pidfile", os.path.join(work, "pid"), "--userdb",
                    os.path.join(work, "db")], port)
    proc.port = port
    return proc


def lynstun_help(args):
    return subprocess.run([args.lynstun, "--help"], capture_output=True, text=True).stdout


def lynstun(args, *extra):
    """The lynstun program, headless, on HOST and a free port (UDP and TCP); skips the case
    when it does not listen on TCP."""
    if "--no-tcp" not in lynstun_help(args):
        skip("this lynstun does not listen on TCP (its --help has no --no-tcp)")
    port = free_port()
    proc = Process([args.lynstun, "--headless", "--host", HOST, "--port", str(port),
                    "--threads", "1", *extra], port)
    proc.port = port
    return proc


def pion(args):
    """The pion/stun client, built once per build folder from Debian's packaged sources without
    network access."""
    binary = os.path.join(args.work, "pion_binding")
    source = os.path.join(HERE, "pion_binding", "main.go")
    os.makedirs(args.work, exist_ok=True)
    with open(os.path.join(args.work, "build.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(binary) and os.path.getmtime(binary) >= os.path.getmtime(source):
            return binary
        if not shutil.which("go"):
            raise SystemExit("go is not installed (scripts/deps.sh test installs golang-go)")
        if not os.path.isdir("/usr/share/gocode/src/github.com/pion/stun"):
            raise SystemExit("pion/stun sources are missing (scripts/deps.sh test installs "
                             "golang-github-pion-stun-dev)")
        env = dict(os.environ, GO111MODULE="off", GOPATH="/usr/share/gocode", GOPROXY="off",
                   GOFLAGS="", GOCACHE=os.path.join(args.work, "gocache"), CGO_ENABLED="0")
        done = subprocess.run(["go", "build", "-o", binary, "."],
                              cwd=os.path.dirname(source), env=env, capture_output=True,
                              text=True, timeout=300)
        expect(done.returncode == 0, "pion_binding does not build", done.stdout + done.stderr)
    return binary


def pion_binding(args, network, port, local=None):
    """(mapped, local) as "ip:port" texts from one Binding request, or (None, error text)."""
    cmd = [pion(args), "-net", network, "-server", f"{HOST}:{port}", "-timeout", "3s"]
    if local:
        cmd += ["-local", local]
    rc, out = run(cmd)
    mapped = re.search(r"^XOR-MAPPED-ADDRESS (\S+)$", out, re.M)
    own = re.search(r"^LOCAL (\S+)$", out, re.M)
    if rc != 0 or not mapped or not own:
        return None, out
    return mapped.group(1), own.group(1)


# ---- Cases ------------------------------------------------------------------------------------

def case_client_coturn(args):
    """lynstun-client --tcp against coturn's TCP listener prints what it prints over UDP."""
    with coturn() as srv:
        rc, out = run([args.client, f"{HOST}:{srv.port}", "--tcp", "--fingerprint"])
        expect(rc == 0, "lynstun-client --tcp failed against coturn", out)
        expect(re.search(r"^XOR-MAPPED-ADDRESS 127\.0\.0\.1:\d+$", out, re.M), "no mapped address",
               out)
        expect(re.search(r"^SOFTWARE Coturn", out, re.M), "not coturn's answer", out)
        rc, udp = run([args.client, f"{HOST}:{srv.port}"])
        expect(rc == 0, "lynstun-client over UDP failed", udp)
        names = lambda text: [line.split()[0] for line in text.splitlines() if line]
        expect(names(udp) == [n for n in names(out) if n != "FINGERPRINT"],
               "TCP and UDP answers differ in their attributes", out + udp)


def case_client_lynstun(args):
    """lynstun-client --tcp against lynstun's TCP binding, also under long-term credentials
    (the 401 and the signed retry on one connection)."""
    with lynstun(args, "--answers", "full") as srv:
        rc, out = run([args.client, f"{HOST}:{srv.port}", "--tcp"])
        expect(rc == 0, "lynstun-client --tcp failed against lynstun", out)
        expect(re.search(r"^XOR-MAPPED-ADDRESS 127\.0\.0\.1:\d+$", out, re.M), "no mapped address",
               out)
        expect(f"RESPONSE-ORIGIN {HOST}:{srv.port}\n" in out, "RESPONSE-ORIGIN is not the binding",
               out)
    with lynstun(args, "--long-term", "--user", "alice:wonder") as srv:
        rc, out = run([args.client, f"{HOST}:{srv.port}", "--tcp", "--user", "alice",
                       "--password", "wonder"])
        expect(rc == 0, "long-term credentials over TCP failed", out)
        expect("XOR-MAPPED-ADDRESS" in out, "no mapped address after the challenge", out)


def check_pion(args, network, port):
    mapped, own = pion_binding(args, network, port)
    expect(mapped is not None, f"pion/stun over {network} got no answer", own or "")
    expect(mapped == own, f"pion/stun over {network}: mapped {mapped}, sent from {own}")


def case_pion_coturn(args):
    """pion/stun over TCP and UDP against coturn: checks the client itself."""
    with coturn() as srv:
        check_pion(args, "tcp", srv.port)
        check_pion(args, "udp", srv.port)


def case_pion_lynstun(args):
    """pion/stun, an independent client, over TCP and UDP against lynstun."""
    with lynstun(args) as srv:
        check_pion(args, "tcp", srv.port)
        check_pion(args, "udp", srv.port)


def bench_json(args, port, *extra, errors_allowed=0.0):
    """lynstun-bench's JSON result; errors_allowed is the share of errors tolerated (a peer of
    ours that resets a few connections on a loaded machine is not what is tested)."""
    rc, out = run([args.bench, "--port", str(port), "--duration", "0.5", "--warmup", "0.1",
                   "--json", *extra])
    expect(out.strip().startswith("{"), "lynstun-bench printed no result", out)
    result = json.loads(out[out.index("{"):])
    clean = result["errors"] <= errors_allowed * result["answers"]
    expect(result["answers"] > 0 and clean and (rc == 0 or errors_allowed > 0),
           f"lynstun-bench {' '.join(extra)}: no clean answers", out)
    return result


def case_bench_coturn(args):
    with coturn() as srv:
        bench_json(args, srv.port, "--tcp", errors_allowed=0.01)
        churn = bench_json(args, srv.port, "--tcp", "--churn", errors_allowed=0.01)
        # Connections opened in the warm-up may answer inside the measured time: at most one
        # per socket.
        expect(churn["connections"] + churn["sockets"] >= churn["answers"],
               "churn did not open a connection each",
               json.dumps(churn))


def case_bench_lynstun(args):
    with lynstun(args) as srv:
        bench_json(args, srv.port, "--tcp")
        bench_json(args, srv.port, "--tcp", "--churn")


def haproxy(args, backend_port, version):
    """haproxy in mode tcp on a free port of HOST, connecting to lynstun from PROXY_IP with a
    PROXY protocol header of aVersion (1 or 2)."""
    if not shutil.which("haproxy"):
        raise SystemExit("haproxy is not installed (scripts/deps.sh test installs it)")
    port = free_port()
    work = tempfile.mkdtemp(prefix="tcp-interop-haproxy-")
    config = os.path.join(work, "haproxy.cfg")
    send = "send-proxy" if version == 1 else "send-proxy-v2"
    with open(config, "w") as f:
        f.write(f"""global
    maxconn 64
defaults
    mode tcp
    timeout connect 2s
    timeout client 10s
    timeout server 10s
frontend stun
    bind {HOST}:{port}
    default_backend lynstun
backend lynstun
    server lynstun {HOST}:{backend_port} {send} source {PROXY_IP}
""")
    proc = Process(["haproxy", "-db", "-f", config], port)
    proc.port = port
    return proc


def raw_binding(port, source=None, prefix=b"", host=HOST, while_open=None):
    """Sends prefix and a Binding request over TCP (from source when given); returns the mapped
    (ip, port) of the answer, or None when the connection ends without one. while_open, when
    given, is called with the result before the connection closes."""
    tid = os.urandom(12)
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(3)
        if source:
            s.bind((source, 0))
        s.connect((host, port))
        try:
            s.sendall(prefix + struct.pack("!HHI12s", 0x0001, 0, COOKIE, tid))
            data = b""
            while len(data) < 20 or len(data) < 20 + struct.unpack("!H", data[2:4])[0]:
                chunk = s.recv(2048)
                if not chunk:
                    return None
                data += chunk
        except (ConnectionResetError, socket.timeout):
            return None
        mapped = None
        pos = 20
        while pos + 4 <= len(data) and not mapped:
            kind, length = struct.unpack("!HH", data[pos:pos + 4])
            if kind == 0x0020 and data[8:20] == tid:
                port_x = struct.unpack("!H", data[pos + 6:pos + 8])[0] ^ (COOKIE >> 16)
                ip = bytes(a ^ b for a, b in zip(data[pos + 8:pos + 12],
                                                 struct.pack("!I", COOKIE)))
                mapped = (socket.inet_ntoa(ip), port_x)
            pos += 4 + ((length + 3) & ~3)
        if while_open:
            while_open(mapped)
        return mapped


def needs_proxy_protocol(args):
    if "--proxy-protocol-from" not in lynstun_help(args):
        skip("this lynstun does not take --proxy-protocol-from")


def case_haproxy(args, version):
    """Through haproxy the mapped address is the client's, not haproxy's; a trusted source
    without a header and an untrusted source with one get no answer."""
    needs_proxy_protocol(args)
    with lynstun(args, "--proxy-protocol-from", f"{PROXY_IP}/32") as srv, \
            haproxy(args, srv.port, version) as proxy:
        mapped, own = pion_binding(args, "tcp", proxy.port, local=CLIENT_IP)
        expect(mapped is not None, "no answer through haproxy", (own or "") + srv.output())
        expect(mapped.startswith(CLIENT_IP + ":"), f"mapped {mapped}: not the client's address")
        expect(mapped == own, f"mapped {mapped}, the client sent from {own}")
        # From the trusted address, without a header: closed.
        expect(raw_binding(srv.port, PROXY_IP) is None,
               "a trusted source without a header was answered")
        # From elsewhere, with a forged header: its address is not believed.
        forged = b"PROXY TCP4 198.51.100.7 127.0.0.1 4242 3478\r\n"
        answer = raw_binding(srv.port, CLIENT_IP, forged)
        expect(answer is None or answer[0] != "198.51.100.7",
               f"an untrusted source's header was believed: {answer}")


def case_haproxy_untrusted(args):
    """haproxy's header on a binding that trusts another address is not believed."""
    needs_proxy_protocol(args)
    with lynstun(args, "--proxy-protocol-from", "127.0.0.9/32") as srv, \
            haproxy(args, srv.port, 2) as proxy:
        mapped, _ = pion_binding(args, "tcp", proxy.port, local=CLIENT_IP)
        expect(mapped is None or not mapped.startswith(CLIENT_IP + ":"),
               f"the header of an untrusted source was believed: {mapped}")


def case_tshark(args):
    """lynstun's TCP exchange, captured on loopback, decodes without malformed packets or
    expert warnings. The one warning allowed is tshark's note on every reset: lynstun resets a
    connection the client closed once the client has acknowledged every answer (so the client
    keeps no closed connection in TIME_WAIT), and the capture shows it did so only then."""
    if not shutil.which("tshark"):
        raise SystemExit("tshark is not installed (scripts/deps.sh test installs it)")
    capture = os.path.join(tempfile.mkdtemp(prefix="tcp-interop-tshark-"), "stun.pcap")
    with lynstun(args, "--fingerprint") as srv:
        dumper = subprocess.Popen(["tshark", "-q", "-i", "lo", "-f", f"tcp port {srv.port}",
                                   "-w", capture], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)
        time.sleep(1.5)  # let the capture start before traffic flows
        rc, out = run([args.client, f"{HOST}:{srv.port}", "--tcp", "--fingerprint"])
        expect(rc == 0, "lynstun-client --tcp failed", out)
        time.sleep(1.0)
        dumper.send_signal(signal.SIGINT)
        dumper.wait(TIMEOUT)
    decode = ["tshark", "-r", capture, "-d", f"tcp.port=={srv.port},stun"]
    rc, out = run(decode + ["-V"])
    expect(rc == 0, "tshark could not read the capture", out)
    expect(out.count("Session Traversal Utilities for NAT") >= 2, "not both messages decoded", out)
    rc, expert = run(decode + ["-z", "expert,warn", "-q"])
    expect("Malformed" not in out and "Malformed" not in expert, "malformed packet", out + expert)
    # Rows of the table: frequency, group, protocol, summary.
    summaries = re.findall(r"^\s*\d+\s+\S+\s+\S+\s+(.*?)\s*$", expert, re.M)
    expect(all(s == "Connection reset (RST)" for s in summaries), "expert warning", expert)
    # Segments in order: source port, FIN, RST, the acknowledgement number.
    rc, fields = run(["tshark", "-r", capture, "-T", "fields", "-e", "tcp.srcport", "-e",
                      "tcp.flags.fin", "-e", "tcp.flags.reset", "-e", "tcp.len"])
    segments = [line.split("\t") for line in fields.splitlines() if line.count("\t") == 3]
    server = str(srv.port)
    resets = [i for i, s in enumerate(segments) if s[2] in ("1", "True")]
    if resets:
        client_fin = [i for i, s in enumerate(segments) if s[0] != server and s[1] in ("1", "True")]
        answered = [i for i, s in enumerate(segments) if s[0] == server and s[3] not in ("", "0")]
        expect(len(resets) == 1 and segments[resets[0]][0] == server and client_fin and answered
               and answered[-1] < client_fin[0] < resets[0],
               "a reset other than the server's after the client's close", fields)


CASES = {
    "client_coturn": case_client_coturn,
    "client_lynstun": case_client_lynstun,
    "pion_coturn": case_pion_coturn,
    "pion_lynstun": case_pion_lynstun,
    "bench_coturn": case_bench_coturn,
    "bench_lynstun": case_bench_lynstun,
    "haproxy_v1": lambda args: case_haproxy(args, 1),
    "haproxy_v2": lambda args: case_haproxy(args, 2),
    "haproxy_untrusted": case_haproxy_untrusted,
    "tshark_lynstun": case_tshark,
}

def main(cases, label):
    """Runs the case named on the command line; the TLS cases' script shares this."""
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=sorted(cases))
    ap.add_argument("--client", required=True)
    ap.add_argument("--bench", required=True)
    ap.add_argument("--lynstun", required=True)
    ap.add_argument("--work", required=True, help="folder for the pion client's build")
    args = ap.parse_args()
    cases[args.case](args)
    print(f"{label} {args.case}: ok")


if __name__ == "__main__":
    main(CASES, "tcp interop")
