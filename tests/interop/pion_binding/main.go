// pion_binding: an independent STUN client for the interop tests, built offline from the pion/stun
// sources Debian packages. It sends one Binding request over TCP, UDP or TLS (Go's crypto/tls,
// offering ALPN stun.nat-discovery) and prints the XOR-MAPPED-ADDRESS of the answer and the
// address it sent from, and over TLS the version and the ALPN the server chose:
//
//	pion_binding -net tcp -server 127.0.0.1:3478 [-local 127.0.0.2]
//	pion_binding -net tls -server 127.0.0.1:5349 -ca ca.pem [-name localhost]
//
// Exit status 0 with an answer, 1 without one (the reason on standard error).
package main

import (
	"crypto/tls"
	"crypto/x509"
	"flag"
	"fmt"
	"net"
	"os"
	"time"

	"github.com/pion/stun"
)

func main() {
	network := flag.String("net", "tcp", "tcp, udp or tls")
	server := flag.String("server", "", "HOST:PORT of the STUN server")
	local := flag.String("local", "", "local address to send from (optional)")
	timeout := flag.Duration("timeout", 5*time.Second, "how long to wait for the answer")
	caFile := flag.String("ca", "", "with -net tls: PEM file of the CA that signed the server's certificate")
	name := flag.String("name", "", "with -net tls: the name the certificate must carry (default: the server's host)")
	flag.Parse()
	if *server == "" || (*network != "tcp" && *network != "udp" && *network != "tls") ||
		(*network == "tls" && *caFile == "") {
		fmt.Fprintln(os.Stderr, "usage: pion_binding -net tcp|udp|tls -server HOST:PORT [-local IP] [-ca FILE] [-name NAME]")
		os.Exit(2)
	}

	dialer := net.Dialer{Timeout: *timeout}
	if *local != "" {
		ip := net.ParseIP(*local)
		if *network != "udp" {
			dialer.LocalAddr = &net.TCPAddr{IP: ip}
		} else {
			dialer.LocalAddr = &net.UDPAddr{IP: ip}
		}
	}
	var conn net.Conn
	var err error
	if *network == "tls" {
		conn, err = dialTLS(&dialer, *server, *caFile, *name)
	} else {
		conn, err = dialer.Dial(*network, *server)
	}
	if err != nil {
		fail("dial: %v", err)
	}
	client, err := stun.NewClient(conn, stun.WithRTO(500*time.Millisecond))
	if err != nil {
		fail("client: %v", err)
	}
	defer client.Close()

	type result struct {
		addr stun.XORMappedAddress
		err  error
	}
	done := make(chan result, 1)
	request := stun.MustBuild(stun.TransactionID, stun.BindingRequest, stun.Fingerprint)
	err = client.Start(request, func(event stun.Event) {
		var r result
		if event.Error != nil {
			r.err = event.Error
		} else if event.Message.Type != stun.BindingSuccess {
			r.err = fmt.Errorf("answer of type %v", event.Message.Type)
		} else {
			r.err = r.addr.GetFrom(event.Message)
		}
		done <- r
	})
	if err != nil {
		fail("send: %v", err)
	}
	select {
	case r := <-done:
		if r.err != nil {
			fail("answer: %v", r.err)
		}
		fmt.Printf("XOR-MAPPED-ADDRESS %s\n", net.JoinHostPort(r.addr.IP.String(), fmt.Sprint(r.addr.Port)))
		fmt.Printf("LOCAL %s\n", conn.LocalAddr().String())
	case <-time.After(*timeout):
		fail("no answer within %v", *timeout)
	}
}

// dialTLS opens a TLS connection that trusts only the CA in caFile and offers the STUN ALPN.
func dialTLS(dialer *net.Dialer, server, caFile, name string) (net.Conn, error) {
	pem, err := os.ReadFile(caFile)
	if err != nil {
		return nil, err
	}
	roots := x509.NewCertPool()
	if !roots.AppendCertsFromPEM(pem) {
		return nil, fmt.Errorf("no certificate in %s", caFile)
	}
	if name == "" {
		name, _, _ = net.SplitHostPort(server)
	}
	conn, err := tls.DialWithDialer(dialer, "tcp", server, &tls.Config{
		RootCAs:    roots,
		ServerName: name,
		NextProtos: []string{"stun.nat-discovery"},
		MinVersion: tls.VersionTLS12,
	})
	if err != nil {
		return nil, err
	}
	state := conn.ConnectionState()
	version := map[uint16]string{tls.VersionTLS12: "TLSv1.2", tls.VersionTLS13: "TLSv1.3"}[state.Version]
	alpn := state.NegotiatedProtocol
	if alpn == "" {
		alpn = "none"
	}
	fmt.Printf("TLS %s ALPN %s\n", version, alpn)
	return conn, nil
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "pion_binding: "+format+"\n", args...)
	os.Exit(1)
}
