// The STUN server's processing of one datagram, from bytes to answer, with a peer that keeps
// what it is asked to send. The first input byte chooses the configuration:
//   bit 0  authentication with long-term credentials
//   bit 1  an IPv6 peer
//   bit 2  FINGERPRINT in the answers
//   bit 3  redirection to an alternate server (with a domain)
//   bit 4  authentication without long-term credentials (with bit 0 clear)
//   bit 5  no SOFTWARE, RESPONSE-ORIGIN or SOURCE-ADDRESS
//   bit 6  nonces stale at once
//   bit 7  no OTHER-ADDRESS; the peer holds endpoints, as the UDP server fills it (else texts)
// The rest is the datagram. Every answer must read back as a Binding response of the request's
// transaction. Where the server may answer a bare Binding request straight from its bytes, the
// answer of the message objects must be exactly the one written that way.
// Each datagram then goes through once more with NAT behaviour discovery on, on the binding of
// the primary address and port: the answer must leave from one of the four bindings, to the
// sender's address, and a padded answer must not be larger than the request.
#include "lynSTUN_PlainBinding.h"
#include "lynSTUN_Server.h"
#include "lynUDP_Classes.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace lyn;

class TFuzzPeer : public TlynUDPSocket {
public:
  using TlynUDPSocket::WriteData;
  void WriteData(const TlynBytes& aValue) override { Sent.push_back(aValue); }
  std::vector<TlynBytes> Sent;
};

class TFuzzServer : public TlynSTUNServer_Base {
public:
  TFuzzServer() {
    const char* ips[] = {"127.0.0.1", "127.0.0.2", "0:0:0:0:0:0:0:1"};
    for (int i = 0; i < 3; ++i) {
      TIdSocketHandle* binding = Bindings()->Add();
      binding->SetIP(ips[i]);
      binding->SetPort(static_cast<uint16_t>(3478 + i));
      if (i == 2) binding->SetIPVersion(Id_IPv6);
    }
    auto* alternate = STUNOptions()->BindingAttributes()->AlternateServer();
    alternate->SetIPAddress("192.0.2.10");
    alternate->SetDomain("stun.example.org");
    // One nonce kept: each challenge then frees the nonce it replaces, so an input leaves no
    // allocation behind and libFuzzer has no reason to start a leak scan after it.
    STUNOptions()->Authentication()->LongTermCredentials()->SetMaxNonces(1);
    // Credentials come from the handler: "alice" has a password, anybody else an empty one.
    OnSTUNRequestAuthorization = [](TObject*, const TlynSTUN_Message* aRequest,
                                    const std::string& aUsername, const std::string&,
                                    std::string& Password) {
      if (!aRequest) std::abort();
      if (aUsername == "alice") Password = "secret";
    };
    OnSTUNException = [](TObject*, const Exception&) {};
  }

  void Configure(uint8_t aMode) {
    TlynSTUNServer_Options* options = STUNOptions();
    auto* authentication = options->Authentication();
    authentication->SetEnabled((aMode & 0x11) != 0);
    authentication->LongTermCredentials()->SetEnabled((aMode & 0x01) != 0);
    authentication->LongTermCredentials()->SetStaleNonce((aMode & 0x40) ? 0 : 600);
    options->SetFingerprint((aMode & 0x04) != 0);
    options->BindingAttributes()->AlternateServer()->SetEnabled((aMode & 0x08) != 0);
    const bool plain = (aMode & 0x20) != 0;
    options->SetSoftware(!plain);
    options->BindingAttributes()->SetResponseOrigin(!plain);
    options->BindingAttributes()->SetSourceAddress(!plain);
    options->BindingAttributes()->SetOtherAddress((aMode & 0x80) == 0);
  }

  void Feed(TlynUDPSocket* aPeer, const TlynBytes& aBytes) { OnUDPReadEvent(this, aPeer, aBytes); }

  void SetDiscovery(bool aOn, bool aIPv6) {
    auto* discovery = STUNOptions()->BindingAttributes()->NATDiscovery();
    discovery->SetEnabled(aOn);
    discovery->SetPrimaryIP(aIPv6 ? "::1" : "127.0.0.1");
    discovery->SetAlternateIP(aIPv6 ? "2001:db8::2" : "127.0.0.2");
    discovery->SetPrimaryPort(3478);
    discovery->SetAlternatePort(3479);
    discovery->SetAdvertisedAlternateIP(aIPv6 ? "2001:db8::99" : "203.0.113.2");
  }

  struct TRoute {
    std::string FromIP;
    uint16_t FromPort;
    std::string ToIP;
  };
  std::vector<TRoute> Routes;

protected:
  // The answer goes to the peer, which keeps it; the route is checked by the caller.
  void DoWriteDiscoveryResponse(TlynUDPSocket* Socket, const std::string& aFromIP,
                                uint16_t aFromPort, const std::string& aToIP, uint16_t,
                                const TlynBytes& aBytes) override {
    Routes.push_back({aFromIP, aFromPort, aToIP});
    Socket->WriteData(aBytes);
  }
};

void CheckAnswer(const TlynBytes& aRequest, const TlynBytes& aAnswer) {
  if (aAnswer.size() < 20 || aAnswer.size() % 4 != 0) std::abort();
  if (BytesToWord(aAnswer, 2) != aAnswer.size() - 20) std::abort();
  const uint16_t type = BytesToWord(aAnswer, 0);
  if (type != 0x0101 && type != 0x0111) std::abort();
  const bool headerRefused = (aRequest[0] & 0xC0) != 0;
  for (size_t i = 4; i < 20; ++i)
    if (aAnswer[i] != (headerRefused ? 0 : aRequest[i])) std::abort();
  TlynSTUN_Message answer;
  answer.Read(aAnswer);
  if (answer.Fingerprint() == stfsFingerprintInvalid) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static TFuzzServer* server = new TFuzzServer();
  if (Size < 1) return 0;
  server->Configure(Data[0]);

  TFuzzPeer peer;
  const bool v6 = (Data[0] & 0x02) != 0;
  const char* remoteIP = v6 ? "2001:DB8:0:0:0:0:0:1" : "192.0.2.1";
  const char* localIP = v6 ? "0:0:0:0:0:0:0:1" : "127.0.0.1";
  const bool keepBytes = (Data[0] & 0x80) != 0;
  if (keepBytes) {
    // As the UDP server fills its peers: endpoints, no texts.
    TlynEndpoint endpoint;
    endpoint.Parse(remoteIP, 32853);
    peer.SetRemoteEndpoint(endpoint);
    endpoint.Parse(localIP, 3478);
    peer.SetLocalEndpoint(endpoint);
  } else {
    peer.SetIP(remoteIP);
    peer.SetPort(32853);
    peer.SetLocalIP(localIP);
    peer.SetLocalPort(3478);
    peer.SetIPVersion(v6 ? ipV6 : ipV4);
  }

  const TlynBytes bytes(Data + 1, Data + Size);
  server->Feed(&peer, bytes);
  if (peer.Sent.size() > 1) std::abort();
  for (const TlynBytes& answer : peer.Sent)
    CheckAnswer(bytes, answer);

  // The modes in which the server would write the answer straight from the request.
  const bool plainAllowed = keepBytes && (Data[0] & 0x1D) == 0;
  TlynBytes plain;
  if (ComposePlainBindingAnswer(bytes, peer, *server->STUNOptions(), plain)) {
    if (!keepBytes) std::abort(); // it never applies without the address bytes
    if (plainAllowed && (peer.Sent.size() != 1 || peer.Sent[0] != plain)) std::abort();
  }

  peer.Sent.clear();
  server->Routes.clear();
  server->SetDiscovery(true, v6);
  server->Feed(&peer, bytes);
  server->SetDiscovery(false, v6);
  if (peer.Sent.size() > 1 || server->Routes.size() > peer.Sent.size()) std::abort();
  for (const TlynBytes& answer : peer.Sent) {
    CheckAnswer(bytes, answer);
    TlynSTUN_Message read;
    read.Read(answer);
    if (read.Attributes()->GetAttribute(stmaPadding) && answer.size() > bytes.size()) std::abort();
  }
  for (const TFuzzServer::TRoute& route : server->Routes) {
    const bool local = route.FromIP == (v6 ? "::1" : "127.0.0.1") ||
                       route.FromIP == (v6 ? "2001:db8::2" : "127.0.0.2");
    if (!local || (route.FromPort != 3478 && route.FromPort != 3479) || route.ToIP != peer.IP())
      std::abort();
  }
  return 0;
}
