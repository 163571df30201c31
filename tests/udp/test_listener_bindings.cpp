// Bindings and the shared UDP base on real loopback sockets: binding and reading the address
// back, bind failures and port ranges, receiving batches of datagrams (empty and oversized),
// sending from a binding, the collection's rules, and the base's send, receive and broadcast.
#include "lynIdUDPBase.h"
#include "lynTest_Assign.h"
#include "lynTest_IPv6.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <thread>

using namespace lyn;
using namespace lyn::test;

namespace {

// A plain loopback socket standing for a remote peer.
struct Peer {
  // IPVersion is set before the address and the socket because it cannot change once the socket is
  // open. The port is left as the handle has it, and the test reads the bound port back from
  // Binding.
  explicit Peer(const std::string& aIP = "127.0.0.1", TIdIPVersion aVersion = Id_IPv4) {
    Binding.SetIPVersion(aVersion);
    Binding.SetIP(aIP);
    Binding.AllocateSocket();
    Binding.Bind();
  }
  void SendTo(const TIdSocketHandle& aTarget, const TlynBytes& aData) {
    Binding.SendTo(aTarget.IP(), aTarget.Port(), aData, aTarget.IPVersion());
  }
  // Waits up to 2000 ms for a datagram. On a timeout it returns empty bytes and leaves the
  // out-parameters untouched, so to the caller a timeout looks the same as an empty datagram.
  TlynBytes Receive(std::string* aFromIP = nullptr, uint16_t* aFromPort = nullptr) {
    TlynBytes buffer(8192);
    std::string ip;
    uint16_t port = 0;
    TIdIPVersion family;
    if (!Binding.Readable(2000)) return {};
    // The 8192-byte buffer is shrunk to the count RecvFrom returns, so the result holds exactly
    // the datagram's bytes.
    buffer.resize(static_cast<size_t>(Binding.RecvFrom(buffer, ip, port, family)));
    if (aFromIP) *aFromIP = ip;
    if (aFromPort) *aFromPort = port;
    return buffer;
  }
  TIdSocketHandle Binding;
};

// Port 0 by default lets the system choose a free port, which the tests then read back from the
// handle. The caller must set IPVersion beforehand, since it is fixed once AllocateSocket has run.
void OpenBinding(TIdSocketHandle& aBinding, const std::string& aIP, uint16_t aPort = 0) {
  aBinding.SetIP(aIP);
  aBinding.SetPort(aPort);
  aBinding.AllocateSocket();
  aBinding.Bind();
}

} // namespace

TEST(TIdSocketHandle, BindReadsTheAddressBack) {
  struct Case {
    const char* IP;
    TIdIPVersion Version;
    const char* Expected;
  };
  // An empty address binds the wildcard of its family. The IPv6 addresses read back in full
  // uncompressed form, eight groups with no "::".
  const Case cases[] = {{"127.0.0.1", Id_IPv4, "127.0.0.1"},
                        {"", Id_IPv4, "0.0.0.0"},
                        {"::1", Id_IPv6, "0:0:0:0:0:0:0:1"},
                        {"", Id_IPv6, "0:0:0:0:0:0:0:0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Expected);
    // The IPv6 cases are skipped on hosts without an IPv6 loopback, so there only the two IPv4
    // cases run.
    if (c.Version == Id_IPv6 && !lyn::test::HaveIPv6Loopback()) continue;
    TIdSocketHandle binding;
    binding.SetIPVersion(c.Version);
    OpenBinding(binding, c.IP);
    EXPECT_EQ(binding.IP(), c.Expected);
    EXPECT_NE(binding.Port(), 0);
    EXPECT_EQ(binding.SocketType(), Id_SOCK_DGRAM);
    EXPECT_TRUE(binding.HandleAllocated());
    binding.CloseSocket();
    binding.CloseSocket(); // closing twice is harmless
    EXPECT_FALSE(binding.HandleAllocated());
    // While open, SocketType reads Id_SOCK_DGRAM; after closing it reads 0.
    EXPECT_EQ(binding.SocketType(), 0);
  }
}

// holder keeps a port occupied. The same allocated socket then meets three different failures in
// turn, and finally succeeds once holder releases the port.
TEST(TIdSocketHandle, BindFailuresAndPortRanges) {
  TIdSocketHandle holder;
  OpenBinding(holder, "127.0.0.1");
  const uint16_t busy = holder.Port();

  TIdSocketHandle binding;
  binding.SetIP("127.0.0.1");
  binding.SetPort(busy);
  binding.AllocateSocket();
  try {
    binding.Bind();
    FAIL() << "bound a busy port";
  } catch (const EIdCouldNotBindSocket& e) {
    EXPECT_EQ(e.Message(), "Could not bind socket. Address already in use");
  }

  // With port 0 and a client range set, Bind tries the range instead. A range of the single busy
  // port fails with the range exception, not the plain bind exception.
  binding.SetPort(0);
  binding.SetClientPortMin(busy);
  binding.SetClientPortMax(busy);
  try {
    binding.Bind();
    FAIL() << "bound a busy range";
  } catch (const EIdCanNotBindPortInRange& e) {
    EXPECT_EQ(e.Message(), Format("Can not bind in port range (%d - %d)", busy, busy));
  }

  // A minimum above the maximum is its own error, and the message shows both bounds as given.
  binding.SetClientPortMin(20);
  binding.SetClientPortMax(10);
  try {
    binding.Bind();
    FAIL() << "accepted an inverted range";
  } catch (const EIdInvalidPortRange& e) {
    EXPECT_EQ(e.Message(), "Invalid Port Range (20 - 10)");
  }

  // Once the port is free the range binds it.
  holder.CloseSocket();
  binding.SetClientPortMin(busy);
  binding.SetClientPortMax(busy);
  // The socket that failed three binds is still usable.
  binding.Bind();
  EXPECT_EQ(binding.Port(), busy);
}

TEST(TIdSocketHandle, IPVersionIsFixedWhileOpen) {
  TIdSocketHandle binding;
  OpenBinding(binding, "127.0.0.1");
  binding.SetIPVersion(Id_IPv4); // same value: fine
  try {
    binding.SetIPVersion(Id_IPv6);
    FAIL() << "changed IPVersion of an open socket";
  } catch (const EIdCannotSetIPVersionWhenConnected& e) {
    EXPECT_EQ(e.Message(), "Cannot change IPVersion when connected");
  }
  binding.CloseSocket();
  binding.SetIPVersion(Id_IPv6);
  EXPECT_EQ(binding.IPVersion(), Id_IPv6);
}

TEST(TIdSocketHandle, ReceiveBatchHandsOnEveryDatagramWithItsOwnSender) {
  TIdSocketHandle binding;
  OpenBinding(binding, "127.0.0.1");
  // Senders of two addresses taking turns: each datagram names its own, though the text of a
  // sender's address is kept while the next one comes from the same address.
  Peer a;
  Peer b("127.0.0.2");
  // The context holds at most two datagrams. The four datagrams sent below therefore take two
  // batches, each returning 2.
  TIdReceiveContext context(2);
  // Reads the raw sender address of the datagram last taken as IPv4. That is only valid because
  // every sender in this test is an IPv4 peer.
  const auto senderPort = [&] {
    return ntohs(reinterpret_cast<const sockaddr_in&>(context.Sender().Addr).sin_port);
  };
  // With nothing pending, ReceiveBatch returns 0 at once.
  EXPECT_EQ(binding.ReceiveBatch(context, 8192), 0u);

  a.SendTo(binding, {1});
  // 9000 bytes exceeds the 8192 limit passed to ReceiveBatch, so this is the datagram that gets
  // refused.
  b.SendTo(binding, TlynBytes(9000, 7));
  a.SendTo(binding, {});
  b.SendTo(binding, {2, 3});
  // Waits until something has arrived, so the batch below is not empty. Loopback keeps the order
  // a, b, a, b.
  ASSERT_TRUE(binding.Readable(2000));
  ASSERT_EQ(binding.ReceiveBatch(context, 8192), 2u);
  // TakeDatagram fills context.Data with datagram 0 and sets the binding's peer address and port
  // from that datagram's sender.
  binding.TakeDatagram(context, 0);
  EXPECT_EQ(context.Data(), (TlynBytes{1}));
  EXPECT_EQ(binding.PeerIP(), "127.0.0.1");
  EXPECT_EQ(binding.PeerPort(), a.Binding.Port());
  EXPECT_EQ(senderPort(), a.Binding.Port());
  // The oversized one is refused in its turn and names its sender.
  try {
    binding.TakeDatagram(context, 1);
    FAIL() << "oversized datagram delivered";
  } catch (const EIdPackageSizeTooBig& e) {
    EXPECT_EQ(e.Message(), RSPackageSizeTooBig);
  }
  // The refused datagram leaves Data empty, but the peer address is still updated to its sender.
  EXPECT_TRUE(context.Data().empty());
  EXPECT_EQ(binding.PeerIP(), "127.0.0.2");
  EXPECT_EQ(binding.PeerPort(), b.Binding.Port());

  // An empty datagram is one, and is handed on.
  ASSERT_EQ(binding.ReceiveBatch(context, 8192), 2u);
  binding.TakeDatagram(context, 0);
  EXPECT_TRUE(context.Data().empty());
  EXPECT_EQ(binding.PeerIP(), "127.0.0.1");
  EXPECT_EQ(binding.PeerPort(), a.Binding.Port());
  binding.TakeDatagram(context, 1);
  EXPECT_EQ(context.Data(), (TlynBytes{2, 3}));
  EXPECT_EQ(binding.PeerIP(), "127.0.0.2");
  EXPECT_EQ(binding.PeerPort(), b.Binding.Port());
  EXPECT_EQ(senderPort(), b.Binding.Port());
  // All four datagrams are used up, so the next batch is empty again.
  EXPECT_EQ(binding.ReceiveBatch(context, 8192), 0u);

  binding.CloseSocket();
  // A closed handle makes ReceiveBatch throw instead of returning 0.
  EXPECT_THROW(binding.ReceiveBatch(context, 8192), EIdSocketError);
}

TEST(TIdSocketHandle, SendToLeavesFromTheBinding) {
  TIdSocketHandle binding;
  OpenBinding(binding, "127.0.0.2");
  Peer peer;
  binding.SendTo(peer.Binding.IP(), peer.Binding.Port(), {42}, Id_IPv4);
  std::string fromIP;
  uint16_t fromPort = 0;
  EXPECT_EQ(peer.Receive(&fromIP, &fromPort), TlynBytes{42});
  EXPECT_EQ(fromIP, "127.0.0.2");
  EXPECT_EQ(fromPort, binding.Port());

  binding.CloseSocket();
  // A closed handle throws on send, and Select on it reports a graceful close.
  EXPECT_THROW(binding.SendTo("127.0.0.1", peer.Binding.Port(), {1}, Id_IPv4), EIdNotASocket);
  EXPECT_THROW(binding.Select(0), EIdConnClosedGracefully);
}

TEST(TIdSocketHandle, BroadcastFlagFollowsTheProperty) {
  TIdSocketHandle binding;
  binding.SetBroadcastEnabled(true); // stored; applied when the socket opens
  OpenBinding(binding, "127.0.0.1");
  // SO_BROADCAST is read straight from the socket, not from the property, so this checks what the
  // handle actually applied.
  EXPECT_EQ(IdGetSockOpt(binding.Handle(), SOL_SOCKET, SO_BROADCAST), 1);
  binding.SetBroadcastEnabled(false);
  EXPECT_EQ(IdGetSockOpt(binding.Handle(), SOL_SOCKET, SO_BROADCAST), 0);
}

// Only the addresses, ports and family are copied. ReuseSocket, ClientPortMin and UseNagle come
// out at the target's defaults (rsOSDependent, 0, true), not the source's values.
TEST(TIdSocketHandle, AssignCopiesAddressesAndFamilyOnly) {
  TIdSocketHandle source;
  source.SetBinding("10.0.0.1", 1234, Id_IPv6);
  source.SetPeer("10.0.0.2", 5678, Id_IPv6);
  source.SetReuseSocket(rsTrue);
  source.SetClientPortMin(1);
  source.SetUseNagle(false);
  TIdSocketHandle target;
  target.Assign(&source);
  EXPECT_EQ(target.IP(), "10.0.0.1");
  EXPECT_EQ(target.Port(), 1234);
  EXPECT_EQ(target.PeerIP(), "10.0.0.2");
  EXPECT_EQ(target.PeerPort(), 5678);
  EXPECT_EQ(target.IPVersion(), Id_IPv6);
  EXPECT_EQ(target.ReuseSocket(), rsOSDependent);
  EXPECT_EQ(target.ClientPortMin(), 0);
  EXPECT_TRUE(target.UseNagle());

  TIdSocketHandles list;
  // Assigning a collection to a single handle is refused, and AssignError returns that refusal's
  // message.
  EXPECT_EQ(AssignError(target, &list), "Cannot assign a TIdSocketHandles to a TIdSocketHandle");
}

TEST(TIdSocketHandles, CollectionRules) {
  TIdSocketHandles list;
  // Every binding added takes DefaultPort as its port, and Collection points back to the owning
  // list.
  list.SetDefaultPort(3478);
  TIdSocketHandle* first = list.Add();
  EXPECT_EQ(first->Port(), 3478);
  EXPECT_EQ(first->Collection(), &list);
  TIdSocketHandle* second = list.Add();
  second->SetIP("127.0.0.1");
  second->SetPort(0);
  second->AllocateSocket();
  second->Bind();
  EXPECT_EQ(list.BindingByHandle(second->Handle()), second);
  // An unknown handle yields nullptr, while an index outside 0..Count-1 throws EListError.
  EXPECT_EQ(list.BindingByHandle(12345), nullptr);
  EXPECT_EQ(list.IndexOf(second), 1);
  EXPECT_THROW(list.Items(2), EListError);
  EXPECT_THROW(list.Items(-1), EListError);

  TIdSocketHandles copy;
  // The copy has the bindings' addresses and ports but no open sockets. DefaultPort is not copied
  // and stays 0.
  copy.Assign(&list);
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_EQ(copy.Items(0)->Port(), 3478);
  EXPECT_EQ(copy.Items(1)->IP(), "127.0.0.1");
  EXPECT_FALSE(copy.Items(1)->HandleAllocated());
  EXPECT_EQ(copy.DefaultPort(), 0);

  // Bindings a running listener uses cannot be removed.
  list.SetInUse(true);
  EXPECT_THROW(list.Delete(0), EIdBindingsInUse);
  EXPECT_THROW(list.Clear(), EIdBindingsInUse);
  EXPECT_THROW(list.Assign(&copy), EIdBindingsInUse);
  EXPECT_EQ(list.Count(), 2);
  // Adding to a list that is in use succeeds, and Count then includes the new item.
  list.Add(); // adding is harmless
  list.SetInUse(false);
  // Delete shifts the later items down, so second moves to index 0.
  list.Delete(0);
  EXPECT_EQ(list.Items(0), second);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST(TIdUDPBase, SendAndReceiveOnDemand) {
  TIdUDPBase a;
  TIdUDPBase b;
  EXPECT_FALSE(a.Active());
  a.SetActive(true);
  EXPECT_TRUE(a.Active());
  // Activating with no bindings configured listens on the IPv4 wildcard.
  EXPECT_EQ(a.Binding()->IP(), "0.0.0.0");
  const uint16_t portA = a.Binding()->Port();

  b.Send("localhost", portA, "h\xC3\xA9llo"); // US-ASCII by default
  std::string ip;
  uint16_t port = 0;
  // The two bytes of the non-ASCII character each became "?" on sending under US-ASCII and arrive
  // as "h?llo". The sender's port is that of b's own binding.
  EXPECT_EQ(a.ReceiveString(ip, port, 2000), "h?llo");
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(port, b.Binding()->Port());

  // A timeout gives 0 with an empty sender.
  TlynBytes buffer(16);
  // A 20 ms timeout with nothing sent returns 0 and clears the sender outputs, even though they
  // were filled by the previous receive.
  EXPECT_EQ(a.ReceiveBuffer(buffer, ip, port, 20), 0);
  EXPECT_EQ(ip, "");
  EXPECT_EQ(port, 0);

  // -1 with ReceiveTimeout 0 waits without limit.
  a.SetReceiveTimeout(0);
  std::thread late([&] {
    // The sender's delay is what the receive must sit out.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    b.SendBuffer("127.0.0.1", portA, {5, 6});
  });
  // IdTimeoutDefault defers to ReceiveTimeout, here 0. The call returns 2, the datagram's length,
  // once the thread's send arrives. The thread is joined afterwards so that b is not used after
  // the test ends.
  EXPECT_EQ(a.ReceiveBuffer(buffer, IdTimeoutDefault), 2);
  late.join();

  a.SetActive(false);
  EXPECT_FALSE(a.Active());
}

TEST(TIdUDPBase, ActiveRequestedWhileLoadingIsAppliedAfterwards) {
  TIdUDPBase udp;
  // While loading, SetActive only records the request. Loaded carries it out and opens the
  // binding's socket.
  udp.BeginLoading();
  udp.SetActive(true);
  EXPECT_TRUE(udp.Active()); // the remembered request reads as active
  udp.Loaded();
  EXPECT_TRUE(udp.Active());
  EXPECT_TRUE(udp.Binding()->HandleAllocated());
}

TEST(TIdUDPBase, BroadcastRules) {
  TIdUDPBase rx;
  TIdUDPBase tx;
  rx.SetActive(true);
  // With an address given the datagram goes there; SO_BROADCAST is set back afterwards.
  tx.Broadcast("ping", rx.Binding()->Port(), " 127.0.0.1 ");
  EXPECT_EQ(rx.ReceiveString(2000), "ping");
  EXPECT_EQ(IdGetSockOpt(tx.Binding()->Handle(), SOL_SOCKET, SO_BROADCAST), 0);
  tx.SetBroadcastEnabled(true);
  EXPECT_EQ(IdGetSockOpt(tx.Binding()->Handle(), SOL_SOCKET, SO_BROADCAST), 1);

  // The IPv6 part is skipped on hosts that do not support IPv6.
  if (!IsIPVersionSupported(Id_IPv6)) return;
  TIdUDPBase v6;
  v6.SetIPVersion(Id_IPv6);
  try {
    // With no address given, an IPv6 broadcast is refused with the unsupported-family error.
    v6.Broadcast(TlynBytes{1}, 9);
    FAIL() << "IPv6 has no broadcast address";
  } catch (const EIdIPVersionUnsupported& e) {
    EXPECT_EQ(e.Message(), "The requested IPVersion / Address family is not supported.");
  }
}
