// Reflection and amplification: how large each kind of answer is against the request that
// caused it, with the default options and with the hardened profile (SOFTWARE, RESPONSE-ORIGIN,
// SOURCE-ADDRESS and OTHER-ADDRESS off). Prints the table that docs/security.md quotes and
// checks what the figures rest on: answers do not grow with the request, and the hardened
// success answer carries the mapped address alone.
#include "lynSTUNServer_TestSupport.h"

#include "lynIdUDPBase.h"
#include "lynSTUN_Server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace lyn::test {
namespace {

using Kinds = std::vector<TlynStunMessageAttribute>;

enum TProfile { pfDefault, pfHardened };

void Harden(TlynSTUNServer_Options* aOptions) {
  aOptions->SetSoftware(false);
  TlynSTUNServer_BindingAttributes_Options* binding = aOptions->BindingAttributes();
  binding->SetResponseOrigin(false);
  binding->SetSourceAddress(false);
  binding->SetOtherAddress(false);
}

// A client's own SOFTWARE text of aPad bytes, which the server ignores: it makes the request
// larger without changing what it asks.
void Pad(TlynSTUN_Message& aMessage, size_t aPad) {
  if (aPad == 0) return;
  auto software = std::make_unique<TlynSTUN_Attribute_SOFTWARE>();
  software->SetSoftware(std::string(aPad, 'p'));
  AddAttribute(aMessage, std::move(software));
}

struct TKind {
  const char* Name;
  // Options, bindings and peer of the server.
  std::function<void(TTestSTUNServer&, TRecordingPeer&)> Setup;
  // The request, padded by aPad bytes; may feed earlier datagrams (to obtain a nonce).
  std::function<TlynBytes(TTestSTUNServer&, TRecordingPeer&, size_t aPad)> Request;
  uint16_t Type;      // 0x0101 or 0x0111
  uint16_t ErrorCode; // 0 for success
};

void Feed(TTestSTUNServer& aServer, TRecordingPeer& aPeer, const TlynBytes& aBytes) {
  aServer.OnUDPReadEvent(&aServer, &aPeer, aBytes);
}

TlynBytes Binding(TTestSTUNServer&, TRecordingPeer&, size_t aPad) {
  return BuildMessage([&](TlynSTUN_Message& m) { Pad(m, aPad); });
}

void ThreeBindings(TTestSTUNServer& aServer, TRecordingPeer&) {
  const char* ips[] = {"192.0.2.10", "192.0.2.11", "192.0.2.12"};
  for (int i = 0; i < 3; ++i) {
    TIdSocketHandle* binding = aServer.Bindings()->Add();
    binding->SetIP(ips[i]);
    binding->SetPort(static_cast<uint16_t>(3478 + i));
  }
}

void Alternate(TTestSTUNServer& aServer, const std::string& aDomain) {
  TlynSTUNServer_AlternateServer* alternate =
      aServer.STUNOptions()->BindingAttributes()->AlternateServer();
  alternate->SetEnabled(true);
  alternate->SetIPAddress("192.0.2.20");
  alternate->SetPort(3478);
  alternate->SetDomain(aDomain);
}

void LongTerm(TTestSTUNServer& aServer, bool aLongTerm) {
  aServer.STUNOptions()->Authentication()->SetEnabled(true);
  aServer.STUNOptions()->Authentication()->LongTermCredentials()->SetEnabled(aLongTerm);
}

const std::vector<TKind>& AnswerKinds() {
  static const std::vector<TKind> kinds = {
      {"success IPv4", {}, Binding, 0x0101, 0},
      {"success IPv6",
       [](TTestSTUNServer&, TRecordingPeer& p) {
         const auto v6 = TRecordingPeer::IPv6();
         p.SetIP(v6->IP());
         p.SetLocalIP(v6->LocalIP());
         p.SetIPVersion(ipV6);
       },
       Binding, 0x0101, 0},
      {"success IPv4 + FINGERPRINT",
       [](TTestSTUNServer& s, TRecordingPeer&) { s.STUNOptions()->SetFingerprint(true); }, Binding,
       0x0101, 0},
      {"success IPv4, 3 bindings", ThreeBindings, Binding, 0x0101, 0},
      {"300 Try Alternate", [](TTestSTUNServer& s, TRecordingPeer&) { Alternate(s, ""); }, Binding,
       0x0111, 300},
      {"300 Try Alternate + domain",
       [](TTestSTUNServer& s, TRecordingPeer&) { Alternate(s, "stun.example.org"); }, Binding,
       0x0111, 300},
      {"400 Invalid Header Format",
       {},
       [](TTestSTUNServer& s, TRecordingPeer& p, size_t aPad) {
         TlynBytes bytes = Binding(s, p, aPad);
         bytes[0] |= 0x80;
         return bytes;
       },
       0x0111,
       400},
      {"400 Invalid Request",
       {},
       [](TTestSTUNServer&, TRecordingPeer&, size_t aPad) {
         return WithType(BuildMessage([&](TlynSTUN_Message& m) { Pad(m, aPad); }), 0x0003);
       },
       0x0111,
       400},
      {"401 long-term challenge", [](TTestSTUNServer& s, TRecordingPeer&) { LongTerm(s, true); },
       Binding, 0x0111, 401},
      {"401 without long-term", [](TTestSTUNServer& s, TRecordingPeer&) { LongTerm(s, false); },
       Binding, 0x0111, 401},
      {"438 Stale Nonce",
       [](TTestSTUNServer& s, TRecordingPeer&) {
         LongTerm(s, true);
         s.STUNOptions()->Authentication()->LongTermCredentials()->SetStaleNonce(0);
       },
       [](TTestSTUNServer& s, TRecordingPeer& p, size_t aPad) {
         Feed(s, p, Binding(s, p, 0));
         const std::string nonce = ReadAnswer(p.Sent.back()).Nonce();
         p.Sent.clear();
         return BuildMessage([&](TlynSTUN_Message& m) {
           Pad(m, aPad);
           UseLongTerm(m, "alice", "Velmora", nonce, "secret");
         });
       },
       0x0111, 438},
      {"420 Unknown Attribute", [](TTestSTUNServer& s, TRecordingPeer&) { LongTerm(s, true); },
       [](TTestSTUNServer&, TRecordingPeer&, size_t aPad) {
         return BuildMessage([&](TlynSTUN_Message& m) {
           Pad(m, aPad);
           AddAttribute(m, std::make_unique<TlynSTUN_Attribute_Userhash>());
           AddAttribute(m, std::make_unique<TlynSTUN_Attribute_Password_Algorithm>());
         });
       },
       0x0111, 420},
  };
  return kinds;
}

struct TMeasure {
  size_t RequestSize = 0;
  TlynBytes Answer;
};

// One fresh server per measurement, so that no nonce or option is carried over.
TMeasure Measure(const TKind& aKind, TProfile aProfile, size_t aPad) {
  TTestSTUNServer server;
  server.OnSTUNRequestAuthorization = [](TObject*, const TlynSTUN_Message*, const std::string&,
                                         const std::string&,
                                         std::string& Password) { Password = "secret"; };
  std::unique_ptr<TRecordingPeer> peer = TRecordingPeer::IPv4();
  if (aKind.Setup) aKind.Setup(server, *peer);
  if (aProfile == pfHardened) Harden(server.STUNOptions());
  TMeasure result;
  const TlynBytes request = aKind.Request(server, *peer, aPad);
  result.RequestSize = request.size();
  Feed(server, *peer, request);
  EXPECT_EQ(peer->Sent.size(), 1u) << aKind.Name;
  if (!peer->Sent.empty()) result.Answer = peer->Sent.back();
  return result;
}

TEST(AmplificationTest, AnswerSizesAgainstRequestSizes) {
  std::printf("\n%-30s %8s %9s %6s %9s %6s\n", "answer", "request", "default", "ratio", "hardened",
              "ratio");
  for (const TKind& kind : AnswerKinds()) {
    SCOPED_TRACE(kind.Name);
    const TMeasure normal = Measure(kind, pfDefault, 0);
    const TMeasure hardened = Measure(kind, pfHardened, 0);
    for (const TMeasure* m : {&normal, &hardened}) {
      ASSERT_FALSE(m->Answer.empty());
      const TAnswer answer = ReadAnswer(m->Answer);
      EXPECT_EQ(answer.Type, kind.Type);
      EXPECT_EQ(answer.ErrorCode(), kind.ErrorCode);
    }
    // The answer is the same size however large the request: a client gains nothing by
    // sending more, and padding its request lowers the ratio.
    EXPECT_EQ(Measure(kind, pfDefault, 1000).Answer.size(), normal.Answer.size());
    EXPECT_EQ(Measure(kind, pfHardened, 1000).Answer.size(), hardened.Answer.size());
    // The hardened profile never adds what it switches off.
    for (TlynStunMessageAttribute off :
         {stmaSoftware, stmaResponse_Origin, stmaSource_Address, stmaOther_Address})
      EXPECT_EQ(ReadAnswer(hardened.Answer).Get<TlynSTUN_Attribute>(off), nullptr);

    std::printf("%-30s %8zu %9zu %6.2f %9zu %6.2f\n", kind.Name, normal.RequestSize,
                normal.Answer.size(), double(normal.Answer.size()) / double(normal.RequestSize),
                hardened.Answer.size(),
                double(hardened.Answer.size()) / double(hardened.RequestSize));
  }
}

TEST(AmplificationTest, HardenedSuccessCarriesTheMappedAddressAlone) {
  for (const char* name : {"success IPv4", "success IPv6", "success IPv4, 3 bindings"}) {
    SCOPED_TRACE(name);
    const TKind* kind = nullptr;
    for (const TKind& k : AnswerKinds())
      if (std::string(k.Name) == name) kind = &k;
    ASSERT_NE(kind, nullptr);
    const TAnswer answer = ReadAnswer(Measure(*kind, pfHardened, 0).Answer);
    EXPECT_EQ(answer.Kinds, Kinds{stmaXOR_Mapped_Address});
  }
}

} // namespace
} // namespace lyn::test
