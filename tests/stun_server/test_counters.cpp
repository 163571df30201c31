// What the server counts for each kind of datagram it processes: the request by method and
// class, the answer by code, or the reason it left the datagram unanswered.
#include "lynSTUNServer_TestSupport.h"

#include <gtest/gtest.h>

namespace lyn::test {
namespace {

// Flattened counters, so that a case names the few places it expects to move.
std::vector<uint64_t> Flat(const TlynSTUNServerCounters& aCounters) {
  // Order matters: the index helpers below assume request rows per method with four class slots
  // each, then answer codes, then drop reasons, then the integrity-failure count. Nonces is left
  // out.
  std::vector<uint64_t> flat;
  for (const auto& method : aCounters.Requests)
    flat.insert(flat.end(), std::begin(method), std::end(method));
  flat.insert(flat.end(), std::begin(aCounters.Answers), std::end(aCounters.Answers));
  flat.insert(flat.end(), std::begin(aCounters.Dropped), std::end(aCounters.Dropped));
  flat.push_back(aCounters.IntegrityFailures);
  return flat;
}

size_t Request(TlynSTUNCounterMethod aMethod, TlynStunMessageClass aClass) {
  // Each method row holds four class slots, so a class value added here must stay below four.
  return static_cast<size_t>(aMethod) * 4 + aClass;
}
size_t Answer(uint16_t aCode) {
  // Answer slots start after all scmCount * 4 request slots; STUNAnswerCodeIndex maps a code such
  // as 400 to its slot.
  return scmCount * 4 + static_cast<size_t>(STUNAnswerCodeIndex(aCode));
}
size_t Dropped(TlynSTUNDropReason aReason) {
  // Drop reasons follow the cSTUNCountedCodeCount answer slots.
  return scmCount * 4 + cSTUNCountedCodeCount + aReason;
}
size_t IntegrityFailure() {
  // The single slot after the sdrCount drop reasons, last in Flat.
  return scmCount * 4 + cSTUNCountedCodeCount + sdrCount;
}

TlynBytes WrongFingerprint() {
  TlynBytes bytes =
      BuildMessage([](TlynSTUN_Message& m) { m.SetFingerprint(stfsFingerprintValid); });
  // Flips the low bit of the final byte, inside the FINGERPRINT value, so the datagram still
  // parses but its fingerprint check fails.
  bytes.back() ^= 1;
  return bytes;
}

TlynBytes WrongIntegrity() {
  // Long-term credentials with a nonce the server never issued and a guessed password; the case
  // below expects a drop counted as an integrity failure even with authentication off.
  return BuildMessage(
      [](TlynSTUN_Message& m) { UseLongTerm(m, "ann", "Velmora", "any-nonce", "guess"); });
}

// A header announcing one attribute whose value runs past the end of the datagram.
TlynBytes AttributeBeyondTheEnd() {
  TlynBytes bytes = BuildMessage();
  // An attribute header of type 0x8022 announcing a 100-byte value, with no value bytes after it.
  bytes.insert(bytes.end(), {0x80, 0x22, 0x00, 0x64});
  // Sets the header's message length to 4, covering only that attribute header, so the announced
  // value runs past the datagram.
  bytes[3] = 4;
  return bytes;
}

} // namespace

TEST(ServerCountersTest, EachDatagramMovesItsPlaces) {
  struct Case {
    const char* name;
    TlynBytes datagram;
    std::function<void(TlynSTUNServer_Options&)> options;
    // Indices into Flat that must read exactly 1 after the datagram; every other place must stay
    // 0.
    std::vector<size_t> moved;
  } cases[] = {
      {"plain Binding", BuildMessage(), {}, {Request(scmBinding, stmcRequest), Answer(200)}},
      {"composed Binding",
       BuildMessage(),
       [](TlynSTUNServer_Options& o) { o.SetFingerprint(true); },
       {Request(scmBinding, stmcRequest), Answer(200)}},
      {"indication",
       BuildMessage({}, stmcIndication),
       {},
       {Request(scmBinding, stmcIndication), Dropped(sdrNotRequest)}},
      {"success response",
       BuildMessage({}, stmcResponseSuccess),
       {},
       {Request(scmBinding, stmcResponseSuccess), Dropped(sdrNotRequest)}},
      {"other method",
       WithType(BuildMessage(), 0x0003),
       {},
       {Request(scmOther, stmcRequest), Answer(400)}},
      {"alternate server",
       BuildMessage(),
       [](TlynSTUNServer_Options& o) {
         o.BindingAttributes()->AlternateServer()->SetIPAddress("192.0.2.9");
         o.BindingAttributes()->AlternateServer()->SetEnabled(true);
       },
       {Request(scmBinding, stmcRequest), Answer(300)}},
      {"long-term challenge",
       BuildMessage(),
       [](TlynSTUNServer_Options& o) {
         o.Authentication()->SetEnabled(true);
         o.Authentication()->LongTermCredentials()->SetEnabled(true);
       },
       {Request(scmBinding, stmcRequest), Answer(401)}},
      {"no STUN header", TlynBytes(20, 0xFF), {}, {Answer(400)}},
      {"shorter than a header", TlynBytes(19, 0), {}, {Dropped(sdrMalformed)}},
      {"attribute beyond the end", AttributeBeyondTheEnd(), {}, {Dropped(sdrMalformed)}},
      {"wrong fingerprint",
       WrongFingerprint(),
       {},
       {Request(scmBinding, stmcRequest), Dropped(sdrFingerprint)}},
      {"wrong integrity, no authentication",
       WrongIntegrity(),
       {},
       {Request(scmBinding, stmcRequest), Dropped(sdrIntegrity), IntegrityFailure()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTestSTUNServer server;
    // Options are applied before the datagram is fed, on a fresh server, so no counter carries
    // over between cases.
    if (c.options) c.options(*server.STUNOptions());
    auto peer = TRecordingPeer::IPv4();
    server.OnUDPReadEvent(nullptr, peer.get(), c.datagram);
    // Default counters give the length of the flat layout; all places start at zero.
    std::vector<uint64_t> expected(Flat(TlynSTUNServerCounters()).size(), 0);
    for (size_t place : c.moved)
      expected[place] = 1;
    EXPECT_EQ(Flat(server.Counters()), expected);
    // Every datagram sent must be a counted answer and every counted answer sent; 200, 300, 400
    // and 401 are the only codes these cases produce.
    EXPECT_EQ(peer->Sent.size(), server.Counters().Answers[STUNAnswerCodeIndex(200)] +
                                     server.Counters().Answers[STUNAnswerCodeIndex(300)] +
                                     server.Counters().Answers[STUNAnswerCodeIndex(400)] +
                                     server.Counters().Answers[STUNAnswerCodeIndex(401)]);
  }
}

TEST(ServerCountersTest, VetoedAnswersAreNotCountedAndNoncesAreAGauge) {
  TTestSTUNServer server;
  server.STUNOptions()->Authentication()->SetEnabled(true);
  server.STUNOptions()->Authentication()->LongTermCredentials()->SetEnabled(true);
  bool accept = false;
  // The hook's Accept decides whether the error answer goes out; the captured flag switches it
  // between calls.
  server.OnSTUNRequestError = [&](TObject*, const TlynSTUN_Message*, TlynSTUN_Message*,
                                  bool& Accept) { Accept = accept; };
  auto peer = TRecordingPeer::IPv4();
  // Vetoed: the 401 challenge is not sent and not counted.
  server.OnUDPReadEvent(nullptr, peer.get(), BuildMessage());
  EXPECT_EQ(server.Counters().Answers[STUNAnswerCodeIndex(401)], 0u);
  accept = true;
  server.OnUDPReadEvent(nullptr, peer.get(), BuildMessage());
  server.OnUDPReadEvent(nullptr, peer.get(), BuildMessage());
  EXPECT_EQ(server.Counters().Answers[STUNAnswerCodeIndex(401)], 2u);
  // Nonces follows the nonce queue's current size instead of summing issued nonces.
  EXPECT_EQ(server.Counters().Nonces, static_cast<uint64_t>(server.GetNonces()->Count()));
  EXPECT_GT(server.Counters().Nonces, 0u);
}

TEST(ServerCountersTest, ErrorAnswersPastTheLimitAreDroppedPerAddress) {
  TTestSTUNServer server;
  // At most three error answers per client address.
  server.STUNOptions()->RateLimit()->SetErrorAnswers(3);
  auto first = TRecordingPeer::IPv4();
  auto second = TRecordingPeer::IPv6();
  const TlynBytes noHeader(20, 0xFF);
  for (int i = 0; i < 10; ++i) {
    server.OnUDPReadEvent(nullptr, first.get(), noHeader);
    server.OnUDPReadEvent(nullptr, second.get(), noHeader);
  }
  // Success answers are not limited.
  for (int i = 0; i < 5; ++i)
    server.OnUDPReadEvent(nullptr, first.get(), BuildMessage());
  // The five success answers come on top of the three error answers the limit let through.
  EXPECT_EQ(first->Sent.size(), 3u + 5u);
  EXPECT_EQ(second->Sent.size(), 3u);
  // Each peer sends 10 error-provoking datagrams and is answered 3 times; the other 7 each, 14 in
  // all, are dropped.
  EXPECT_EQ(server.Counters().Dropped[sdrRateLimited], 14u);
  // Three allowed 400 answers for each of the two addresses.
  EXPECT_EQ(server.Counters().Answers[STUNAnswerCodeIndex(400)], 6u);
}

} // namespace lyn::test
