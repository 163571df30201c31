#!/usr/bin/python3
"""Resident memory of the lynstun program holding idle TCP connections, above its own baseline.

Usage: bench/tcp_idle_rss.py LYNSTUN [CONNECTIONS] [--threads N] [--tls]

Starts `LYNSTUN --headless --port 0` with limits that admit the connections from one address,
reads VmRSS, opens CONNECTIONS connections to 127.0.0.1 (each answered once, so it is accepted
and has carried a request), reads VmRSS again, and prints both and the cost per connection.
The client needs as many descriptors (ulimit -n). With --tls the connections are TLS sessions
(TLS 1.3, a test certificate made by tests/support/make-test-cert.sh), each with its handshake
done and one exchange in it."""
import os
import re
import resource
import signal
import socket
import struct
import subprocess
import ssl
import sys
import tempfile
import time


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise SystemExit("no VmRSS")


def main():
    binary = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 and not sys.argv[2].startswith("--") else 10000
    threads = sys.argv[sys.argv.index("--threads") + 1] if "--threads" in sys.argv else "2"
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < count + 100:
        raise SystemExit(f"ulimit -Hn is {hard}: too few descriptors for {count} connections")
    tls = "--tls" in sys.argv
    args = [binary, "--headless", "--port", "0", "--threads", threads,
            "--tcp-max-connections", str(count + 10), "--tcp-max-per-source", str(count + 10),
            "--tcp-idle-timeout", "3600"]
    certs = tempfile.TemporaryDirectory()
    context = None
    if tls:
        helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                              "support", "make-test-cert.sh")
        subprocess.run([helper, certs.name, "server"], check=True)
        args += ["--tls-port", "0", "--tls-cert", f"{certs.name}/server.crt",
                 "--tls-key", f"{certs.name}/server.key"]
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    server = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    kind = "tls" if tls else "tcp"

    def connect():
        s = socket.create_connection(("127.0.0.1", port))
        return context.wrap_socket(s) if context else s

    try:
        port = None
        for line in server.stderr:
            m = re.match(rf"lynstun: listening on {kind} 127\.0\.0\.1:(\d+)", line)
            if m:
                port = int(m.group(1))
                break
        request = struct.pack("!HHI", 1, 0, 0x2112A442) + b"\x07" * 12
        # One exchange first, so the baseline includes what the first connection sets up.
        warm = connect()
        warm.sendall(request)
        warm.recv(1024)
        warm.close()
        time.sleep(0.5)
        before = rss_kb(server.pid)
        held = []
        for _ in range(count):
            s = connect()
            s.sendall(request)
            held.append(s)
        for s in held:
            s.recv(1024)
        time.sleep(1.0)
        after = rss_kb(server.pid)
        print(f"{count} idle {kind} connections, {threads} event threads: RSS {before} kB before, "
              f"{after} kB with them: {(after - before) * 1024 / count:.0f} bytes per connection")
        for s in held:
            s.close()
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(10)


if __name__ == "__main__":
    main()
