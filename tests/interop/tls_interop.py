#!/usr/bin/python3
"""Interop over TLS: lynstun-client and lynstun-bench against coturn's TLS listener, and pion/stun
over Go's crypto/tls (built offline from Debian's packaged sources) against coturn and against
the lynstun program's TLS listener. Certificates are made for each case with the openssl CLI in a
temporary folder: a CA, a server certificate it signs for 127.0.0.1 and localhost, one for
another name, and a second CA that signed none of them.

Usage: tls_interop.py CASE --client BIN --bench BIN --lynstun BIN --work DIR

Cases against lynstun exit with status 77 (skipped for ctest) while the lynstun under test does
not take --tls-cert."""
import os
import re
import shutil
import subprocess
import tempfile

from interop import expect, run
from tcp_interop import HOST, Process, bench_json, free_port, lynstun_help, main, pion, skip


class Certificates:
    """The files of a small PKI made with the openssl CLI; removed with the folder."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tls-interop-pki-")
        self.ca = self.path("ca.pem")
        self.other_ca = self.path("other-ca.pem")
        self.cert, self.key = self.path("server.pem"), self.path("server.key")
        self.wrong_cert, self.wrong_key = self.path("wrong.pem"), self.path("wrong.key")
        self.openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", self.path("ca.key"), "-out", self.ca, "-days", "2",
                     "-subj", "/CN=lynstun test CA")
        self.openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", self.path("other-ca.key"), "-out", self.other_ca,
                     "-days", "2", "-subj", "/CN=another CA")
        self.issue(self.cert, self.key, "localhost", "DNS:localhost,IP:127.0.0.1")
        self.issue(self.wrong_cert, self.wrong_key, "stun.example", "DNS:stun.example")

    def path(self, name):
        return os.path.join(self.dir, name)

    def openssl(self, *args):
        done = subprocess.run(["openssl", *args], capture_output=True, text=True)
        expect(done.returncode == 0, f"openssl {args[0]} failed", done.stderr)

    def issue(self, cert, key, name, names):
        """An RSA server certificate (the suites a STUN server must offer use RSA keys)."""
        csr, ext = cert + ".csr", cert + ".ext"
        with open(ext, "w") as f:
            f.write(f"subjectAltName={names}\nextendedKeyUsage=serverAuth\n")
        self.openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                     "-subj", f"/CN={name}")
        self.openssl("x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", self.path("ca.key"),
                     "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.dir, ignore_errors=True)


def coturn_tls(pki, cert=None, key=None):
    """coturn with its TLS listener on a free port of HOST (.port), plain TCP and UDP on
    another (.plain_port)."""
    if not shutil.which("turnserver"):
        raise SystemExit("turnserver is not installed (scripts/deps.sh test installs coturn)")
    plain, tls = free_port(), free_port()
    work = tempfile.mkdtemp(prefix="tls-interop-coturn-")
    proc = Process(["turnserver", "--stun-only", "--no-auth", "--listening-ip", HOST,
                    "--listening-port", str(plain), "--tls-listening-port", str(tls),
                    "--cert", cert or pki.cert, "--pkey", key or pki.key, "--no-dtls", "--no-cli",
                    "--log-file", "stdout", "--simple-log",
                    "--pidfile", os.path.join(work, "pid"), "--userdb", os.path.join(work, "db")],
                   tls)
    proc.port, proc.plain_port = tls, plain
    return proc


def lynstun_tls(args, pki, *extra):
    """The lynstun program with a TLS listener on a free port (.port); skips the case when it
    does not take --tls-cert."""
    if "--tls-cert" not in lynstun_help(args):
        skip("this lynstun does not listen on TLS (its --help has no --tls-cert)")
    port, tls = free_port(), free_port()
    proc = Process([args.lynstun, "--headless", "--host", HOST, "--port", str(port),
                    "--threads", "1", "--tls-cert", pki.cert, "--tls-key", pki.key,
                    "--tls-port", str(tls), *extra], tls)
    proc.port = tls
    return proc


def openssl_server(pki, cert, key):
    """openssl s_server on a free port with the given pair; it answers no STUN, which the
    client never gets to when the certificate check fails."""
    port = free_port()
    proc = Process(["openssl", "s_server", "-accept", f"{HOST}:{port}", "-cert", cert,
                    "-key", key, "-quiet", "-naccept", "10"], port)
    proc.port = port
    return proc


def client_rows(args, pki, port):
    """The table of lynstun-client runs against one TLS listener on port that has pki's server
    certificate: (arguments, status, text the output must hold)."""
    rows = [
        ([f"{HOST}:{port}", "--tls", "--ca", pki.ca], 0, r"^XOR-MAPPED-ADDRESS 127\.0\.0\.1:\d+$"),
        ([f"localhost:{port}", "--tls", "--ca", pki.ca], 0, r"^XOR-MAPPED-ADDRESS 127\.0\.0\.1:"),
        ([f"{HOST}:{port}", "--tls", "--insecure"], 0, r"^XOR-MAPPED-ADDRESS 127\.0\.0\.1:"),
        # Signed by a CA the client was not told to trust, or by none the system knows.
        ([f"{HOST}:{port}", "--tls", "--ca", pki.other_ca], 1,
         r"^lynstun-client: TLS handshake with 127\.0\.0\.1:\d+ failed: certificate "
         r"verification failed: unable to get local issuer certificate$"),
        ([f"{HOST}:{port}", "--tls"], 1, r"certificate verification failed"),
        ([f"{HOST}:{port}", "--tls", "--ca", pki.key], 2,
         r"^lynstun-client: cannot read CA certificates from .*server\.key"),
    ]
    for argv, status, pattern in rows:
        rc, out = run([args.client, *argv])
        expect(rc == status, f"lynstun-client {' '.join(argv)}: status {rc}, not {status}", out)
        expect(re.search(pattern, out, re.M), f"lynstun-client {' '.join(argv)}: no /{pattern}/",
               out)


# ---- Cases ------------------------------------------------------------------------------------

def case_client_coturn(args):
    """lynstun-client --tls against coturn's TLS listener: the mapped address with a trusted
    certificate, status 1 and the reason with an untrusted one or a name the certificate does
    not carry."""
    with Certificates() as pki:
        with coturn_tls(pki) as srv:
            client_rows(args, pki, srv.port)
            rc, out = run([args.client, f"{HOST}:{srv.port}", "--tls", "--ca", pki.ca])
            expect(re.search(r"^SOFTWARE Coturn", out, re.M), "not coturn's answer", out)
        with openssl_server(pki, pki.wrong_cert, pki.wrong_key) as srv:
            for host, what in ((HOST, "IP address mismatch"), ("localhost", "hostname mismatch")):
                rc, out = run([args.client, f"{host}:{srv.port}", "--tls", "--ca", pki.ca])
                expect(rc == 1 and f"certificate verification failed: {what}" in out,
                       f"a certificate for another name was taken for {host}", out)


def case_client_lynstun(args):
    """The client's rows against lynstun; a 300 Try Alternate over TLS: the alternate server's
    certificate is checked for the ALTERNATE-DOMAIN of the answer, not for the first host."""
    with Certificates() as pki, lynstun_tls(args, pki, "--answers", "full") as srv:
        client_rows(args, pki, srv.port)
        for domain, status in (("localhost", 0), ("stun.example", 1)):
            with lynstun_tls(args, pki, "--alternate", f"{HOST}:{srv.port}:{domain}") as first:
                rc, out = run([args.client, f"{HOST}:{first.port}", "--tls", "--ca", pki.ca])
            expect(rc == status, f"Try Alternate to {domain}: status {rc}, not {status}", out)
            if status == 0:
                expect(f"RESPONSE-ORIGIN {HOST}:{srv.port}\n" in out,
                       "no answer from the alternate server", out)
            else:
                expect(f"TLS handshake with {HOST}:{srv.port} failed: certificate verification "
                       "failed: hostname mismatch" in out,
                       "the alternate server was not checked for the domain named", out)


def check_pion(args, pki, port):
    cmd = [pion(args), "-net", "tls", "-server", f"{HOST}:{port}", "-ca", pki.ca, "-timeout",
           "3s"]
    rc, out = run(cmd)
    mapped = re.search(r"^XOR-MAPPED-ADDRESS (\S+)$", out, re.M)
    own = re.search(r"^LOCAL (\S+)$", out, re.M)
    expect(rc == 0 and mapped and own, "pion/stun over TLS got no answer", out)
    expect(mapped.group(1) == own.group(1),
           f"pion/stun over TLS: mapped {mapped.group(1)}, sent from {own.group(1)}")
    expect(re.search(r"^TLS TLSv1\.[23] ALPN (stun\.nat-discovery|none)$", out, re.M),
           "not TLS 1.2 or 1.3, or another ALPN", out)
    return out


def case_pion_coturn(args):
    """pion/stun over crypto/tls against coturn: checks the client itself."""
    with Certificates() as pki, coturn_tls(pki) as srv:
        check_pion(args, pki, srv.port)


def case_pion_lynstun(args):
    """pion/stun over crypto/tls, an independent client, against lynstun's TLS listener; the
    STUN ALPN it offers is taken."""
    with Certificates() as pki, lynstun_tls(args, pki) as srv:
        out = check_pion(args, pki, srv.port)
        expect("ALPN stun.nat-discovery" in out, "lynstun did not take the STUN ALPN", out)


def case_bench_coturn(args):
    with Certificates() as pki, coturn_tls(pki) as srv:
        bench_json(args, srv.port, "--tls", errors_allowed=0.01)
        churn = bench_json(args, srv.port, "--tls", "--churn", errors_allowed=0.01)
        expect(churn["transport"] == "tls-churn" and churn["handshakes"] > 0,
               "no full handshakes counted", str(churn))


def case_bench_lynstun(args):
    with Certificates() as pki, lynstun_tls(args, pki) as srv:
        bench_json(args, srv.port, "--tls")
        churn = bench_json(args, srv.port, "--tls", "--churn")
        expect(churn["handshakes"] > 0, "no full handshakes counted", str(churn))


CASES = {
    "client_coturn": case_client_coturn,
    "client_lynstun": case_client_lynstun,
    "pion_coturn": case_pion_coturn,
    "pion_lynstun": case_pion_lynstun,
    "bench_coturn": case_bench_coturn,
    "bench_lynstun": case_bench_lynstun,
}

if __name__ == "__main__":
    main(CASES, "tls interop")
