#!/usr/bin/python3
"""A STUN exchange over TCP with the lynstun program, captured on loopback: tshark decodes every
message on the stream (several answers in one segment included) without malformed packets or
expert warnings. Usage: tshark_tcp.py LYNSTUN"""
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

TIMEOUT = 10


def fail(message, output=""):
    raise SystemExit(f"FAIL: {message}\n{output}")


def request(kind, tid):
    return struct.pack("!HHI", kind, 0, 0x2112A442) + tid


def read_message(sock):
    data = b""
    while len(data) < 20:
        chunk = sock.recv(20 - len(data))
        if not chunk:
            fail("the connection ended before an answer")
        data += chunk
    length = struct.unpack("!H", data[2:4])[0]
    while len(data) < 20 + length:
        chunk = sock.recv(20 + length - len(data))
        if not chunk:
            fail("the connection ended inside an answer")
        data += chunk
    return data


def main():
    binary = sys.argv[1]
    if not shutil.which("tshark"):
        raise SystemExit("tshark is not installed (scripts/deps.sh test installs it)")
    server = subprocess.Popen([binary, "--headless", "--port", "0", "--fingerprint"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        port = None
        for line in server.stderr:
            m = re.match(r"lynstun: listening on tcp 127\.0\.0\.1:(\d+)", line)
            if m:
                port = int(m.group(1))
                break
        if not port:
            fail("lynstun did not listen on TCP")
        capture = os.path.join(tempfile.mkdtemp(), "stun-tcp.pcap")
        dumper = subprocess.Popen(["tshark", "-i", "lo", "-f", f"tcp port {port}", "-w", capture],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # tshark says when it captures; traffic before that would be missing from the file.
        deadline = time.time() + TIMEOUT
        for line in dumper.stderr:
            if "Capturing on" in line or time.time() > deadline:
                break
        time.sleep(0.5)
        sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        tids = [os.urandom(12) for _ in range(4)]
        # Three Binding requests in one segment, then an indication (answered 400).
        sock.sendall(b"".join(request(0x0001, t) for t in tids[:3]))
        answers = [read_message(sock) for _ in range(3)]
        sock.sendall(request(0x0011, tids[3]))
        answers.append(read_message(sock))
        for answer, tid in zip(answers, tids):
            if answer[8:20] != tid:
                fail("answers out of order")
        if [a[:2] for a in answers] != [b"\x01\x01"] * 3 + [b"\x01\x11"]:
            fail("unexpected answer types")
        sock.shutdown(socket.SHUT_WR)
        if sock.recv(1) != b"":
            fail("the server did not close after the client")
        sock.close()
        time.sleep(1.0)
        dumper.send_signal(signal.SIGINT)
        dumper.wait(TIMEOUT)
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(TIMEOUT)
    decode = ["tshark", "-r", capture, "-d", f"tcp.port=={port},stun"]
    out = subprocess.run(decode + ["-V"], capture_output=True, text=True, timeout=TIMEOUT)
    if out.returncode != 0:
        fail("tshark could not read the capture", out.stdout + out.stderr)
    messages = out.stdout.count("Session Traversal Utilities for NAT")
    if messages < 8:
        fail(f"{messages} STUN messages decoded, 8 sent", out.stdout)
    expert = subprocess.run(decode + ["-z", "expert,warn", "-q"], capture_output=True, text=True,
                            timeout=TIMEOUT)
    if "Malformed" in out.stdout or "Malformed" in expert.stdout:
        fail("malformed packet", out.stdout + expert.stdout)
    if re.search(r"^\s*Warn", expert.stdout, re.M):
        fail("expert warning", expert.stdout)
    print("tshark decodes STUN over TCP: ok")


if __name__ == "__main__":
    main()
