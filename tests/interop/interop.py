#!/usr/bin/python3
"""Interop checks: independent STUN clients from Debian packages against an embedded lynstun
server on loopback. Usage: interop.py SERVER_BINARY CASE

Each case starts the server itself on an ephemeral port, runs one client, checks what the
client saw, and stops the server."""
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TIMEOUT = 10


class Server:
    """The interop server binary: prints "ready PORT" once it answers, stops on SIGTERM."""

    def __init__(self, binary, *args):
        self.proc = subprocess.Popen([binary, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"ready (\d+)", line or "")
        if not m:
            self.stop()
            raise SystemExit(f"server did not start: {line!r}")
        self.port = int(m.group(1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                raise SystemExit("server did not stop on SIGTERM")
        rest = self.proc.stdout.read()
        if self.proc.returncode != 0:
            raise SystemExit(f"server exited with {self.proc.returncode}: {rest}")
        return rest

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def run(cmd):
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=TIMEOUT)
    return out.returncode, out.stdout + out.stderr


def expect(cond, message, output=""):
    if not cond:
        print(output)
        raise SystemExit("FAIL: " + message)


def case_turnutils(binary):
    with Server(binary) as srv:
        rc, out = run(["turnutils_stunclient", "-p", str(srv.port), "127.0.0.1"])
        expect(rc == 0, "turnutils_stunclient failed", out)
        # It prints the reflexive address it was told; on loopback that is 127.0.0.1:<its port>.
        expect(re.search(r"UDP reflexive addr: 127\.0\.0\.1:\d+", out), "no reflexive address", out)


def case_stunclient(binary):
    with Server(binary) as srv:
        rc, out = run(["stun", f"127.0.0.1:{srv.port}", "1", "-v"])
        expect(re.search(r"MappedAddress = 127\.0\.0\.1:\d+", out), "no MAPPED-ADDRESS seen", out)


def transact(sock, port, message, key=None):
    import aioice.stun as stun
    sock.sendto(bytes(message), ("127.0.0.1", port))
    data, _ = sock.recvfrom(2048)
    answer = stun.parse_message(data, integrity_key=key)
    expect(answer.transaction_id == message.transaction_id, "transaction id differs")
    return answer


def case_aioice_longterm(binary):
    import aioice.stun as stun
    user, password = "alice", "s3cret"
    with Server(binary, "--long-term", f"{user}:{password}", "--fingerprint") as srv:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        sock.settimeout(TIMEOUT)
        first = transact(sock, srv.port, stun.Message(stun.Method.BINDING, stun.Class.REQUEST))
        expect(first.message_class == stun.Class.ERROR, f"expected an error, got {first}")
        expect(first.attributes["ERROR-CODE"][0] == 401, f"expected 401, got {first}")
        nonce, realm = first.attributes["NONCE"], first.attributes["REALM"]
        expect("FINGERPRINT" in first.attributes, "no FINGERPRINT on the 401")

        request = stun.Message(stun.Method.BINDING, stun.Class.REQUEST)
        request.attributes["USERNAME"] = user
        request.attributes["REALM"] = realm
        request.attributes["NONCE"] = nonce
        key = hashlib.md5(f"{user}:{realm}:{password}".encode()).digest()
        request.add_message_integrity(key)
        second = transact(sock, srv.port, request)
        expect(second.message_class == stun.Class.RESPONSE, f"expected success, got {second}")
        mapped = second.attributes["XOR-MAPPED-ADDRESS"]
        expect(tuple(mapped) == sock.getsockname(), f"mapped {mapped} != {sock.getsockname()}")


def case_aioice_minted(binary):
    """Time-limited credentials minted from a shared secret, as a web back-end hands them out."""
    import aioice.stun as stun
    import base64
    import hmac
    secret = "interop-shared-secret"

    def mint(user):
        return base64.b64encode(hmac.new(secret.encode(), user.encode(), hashlib.sha1)
                                .digest()).decode()

    def signed(user, password, realm, nonce):
        request = stun.Message(stun.Method.BINDING, stun.Class.REQUEST)
        request.attributes["USERNAME"] = user
        request.attributes["REALM"] = realm
        request.attributes["NONCE"] = nonce
        request.add_message_integrity(
            hashlib.md5(f"{user}:{realm}:{password}".encode()).digest())
        return request

    with Server(binary, "--auth-secret", secret) as srv:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        sock.settimeout(TIMEOUT)
        first = transact(sock, srv.port, stun.Message(stun.Method.BINDING, stun.Class.REQUEST))
        expect(first.attributes["ERROR-CODE"][0] == 401, f"expected 401, got {first}")
        nonce, realm = first.attributes["NONCE"], first.attributes["REALM"]

        user = f"{int(time.time()) + 3600}:aioice"
        ok = transact(sock, srv.port, signed(user, mint(user), realm, nonce))
        expect(ok.message_class == stun.Class.RESPONSE, f"expected success, got {ok}")
        expect(tuple(ok.attributes["XOR-MAPPED-ADDRESS"]) == sock.getsockname(), "mapped")

        for name, user, password in [
                ("expired", f"{int(time.time()) - 60}:aioice", None),
                ("wrong password", user, "not-the-minted-one")]:
            refused = transact(sock, srv.port,
                               signed(user, password or mint(user), realm, nonce))
            expect(refused.message_class == stun.Class.ERROR, f"{name}: got {refused}")
            expect(refused.attributes["ERROR-CODE"][0] == 401, f"{name}: got {refused}")
            expect("NONCE" in refused.attributes and "REALM" in refused.attributes,
                   f"{name}: no fresh challenge in {refused}")


def case_tshark(binary):
    """The server's answers, captured on loopback, decode without malformed packets or expert
    warnings."""
    import aioice.stun as stun
    capture = os.path.join(tempfile.mkdtemp(), "stun.pcap")
    with Server(binary, "--fingerprint") as srv:
        dumper = subprocess.Popen(["tshark", "-q", "-i", "lo", "-f", f"udp port {srv.port}",
                                   "-w", capture], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)
        time.sleep(1.5)  # let the capture start before traffic flows
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.settimeout(TIMEOUT)
        sock.bind(("127.0.0.1", 0))
        transact(sock, srv.port, stun.Message(stun.Method.BINDING, stun.Class.REQUEST))
        # A method the server does not serve: an error answer (indications get none).
        bad = stun.Message(stun.Method.ALLOCATE, stun.Class.REQUEST)
        transact(sock, srv.port, bad)
        # A request without the magic cookie (the classic protocol): its answer carries
        # SOURCE-ADDRESS and SOFTWARE, each a whole number of words long without padding.
        classic = bytes([0x00, 0x01, 0x00, 0x00]) + os.urandom(16)
        sock.sendto(classic, ("127.0.0.1", srv.port))
        answer, _ = sock.recvfrom(2048)
        expect(answer[4:20] == classic[4:20], "classic answer lost the transaction id")
        expect(b"\x00\x04" in answer, "classic answer without SOURCE-ADDRESS", answer.hex())
        time.sleep(1.0)
        dumper.send_signal(signal.SIGINT)
        dumper.wait(TIMEOUT)
    rc, out = run(["tshark", "-r", capture, "-d", f"udp.port=={srv.port},stun", "-V"])
    expect(rc == 0, "tshark could not read the capture", out)
    frames = re.split(r"^Frame \d+:", out, flags=re.M)[1:]
    modern = [f for f in frames if "Session Traversal Utilities for NAT" in f]
    classic = [f for f in frames if "Simple Traversal of UDP Through NAT" in f]
    expect(len(modern) >= 4 and len(classic) == 2, "not all packets decoded", out)
    # SOURCE-ADDRESS is for classic clients only: the cookie requests' answers never carry it.
    expect(not any("SOURCE-ADDRESS" in f for f in modern), "SOURCE-ADDRESS to a cookie client", out)
    expect(any("SOURCE-ADDRESS" in f for f in classic), "classic answer lacks SOURCE-ADDRESS", out)
    rc, expert = run(["tshark", "-r", capture, "-d", f"udp.port=={srv.port},stun", "-z",
                      "expert,warn", "-q"])
    expect("Malformed" not in out and "Malformed" not in expert, "malformed packet", out + expert)
    expect(not re.search(r"^\s*Warn", expert, re.M), "expert warning", expert)


CASES = {
    "turnutils_stunclient": (case_turnutils, "turnutils_stunclient"),
    "stun_client": (case_stunclient, "stun"),
    "aioice_longterm": (case_aioice_longterm, None),
    "aioice_minted": (case_aioice_minted, None),
    "tshark": (case_tshark, "tshark"),
}

if __name__ == "__main__":
    binary, name = sys.argv[1], sys.argv[2]
    func, tool = CASES[name]
    if tool and not shutil.which(tool):
        raise SystemExit(f"{tool} is not installed (scripts/deps.sh test installs it)")
    func(binary)
    print(f"interop {name}: ok")
