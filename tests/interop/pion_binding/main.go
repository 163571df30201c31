// pion_binding: an independent STUN client for the interop tests, built offline from the pion/stun
// sources Debian packages. It sends one Binding request over TCP or UDP and prints the
// XOR-MAPPED-ADDRESS of the answer and the address it sent from:
//
//	pion_binding -net tcp -server 127.0.0.1:3478 [-local 127.0.0.2]
//
// Exit status 0 with an answer, 1 without one (the reason on standard error).
package main

import (
	"flag"
	"fmt"
	"net"
	"os"
	"time"

	"github.com/pion/stun"
)

func main() {
	network := flag.String("net", "tcp", "tcp or udp")
	server := flag.String("server", "", "HOST:PORT of the STUN server")
	local := flag.String("local", "", "local address to send from (optional)")
	timeout := flag.Duration("timeout", 5*time.Second, "how long to wait for the answer")
	flag.Parse()
	if *server == "" || (*network != "tcp" && *network != "udp") {
		fmt.Fprintln(os.Stderr, "usage: pion_binding -net tcp|udp -server HOST:PORT [-local IP]")
		os.Exit(2)
	}

	dialer := net.Dialer{Timeout: *timeout}
	if *local != "" {
		ip := net.ParseIP(*local)
		if *network == "tcp" {
			dialer.LocalAddr = &net.TCPAddr{IP: ip}
		} else {
			dialer.LocalAddr = &net.UDPAddr{IP: ip}
		}
	}
	conn, err := dialer.Dial(*network, *server)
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

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "pion_binding: "+format+"\n", args...)
	os.Exit(1)
}
