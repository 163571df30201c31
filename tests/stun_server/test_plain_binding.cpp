// The answer written straight from a bare Binding request: exactly the one the message objects
// give where it applies, refused for everything else, and used by the server only where nothing
// could tell the difference.
#include "lynSTUNServer_TestSupport.h"

#include "lynSTUN_PlainBinding.h"

#include <gtest/gtest.h>

namespace lyn::test {
namespace {

const TlynBytes cRemoteV4 = {192, 0, 2, 1};
const TlynBytes cLocalV4 = {127, 0, 0, 1};
const TlynBytes cRemoteV6 = {0x20, 0x01, 0x0D, 0xB8, 0x12, 0x34, 0x56, 0x78,
                             0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
const TlynBytes cLocalV6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Builds a recording peer of the chosen family that keeps the raw bytes of its remote and local
// address. ComposePlainBindingAnswer refuses a peer without them, so every case that expects a
// plain answer starts from this helper.
std::unique_ptr<TRecordingPeer> PeerWithBytes(bool aIPv6) {
  std::unique_ptr<TRecordingPeer> peer = aIPv6 ? TRecordingPeer::IPv6() : TRecordingPeer::IPv4();
  peer->KeepAddressBytes(aIPv6 ? cRemoteV6 : cRemoteV4, aIPv6 ? cLocalV6 : cLocalV4);
  return peer;
}

// Counts the success step of the general processing; says it replaces processing steps only
// when told to.
class TStepCountingServer : public TTestSTUNServer {
public:
  // Returned by ProcessingReplaced; true makes the server go through its message objects instead
  // of writing the answer straight.
  bool Replaced = false;
  int SuccessSteps = 0;

protected:
  bool ProcessingReplaced() const override { return Replaced; }
  // Counts each pass through the success step, then calls the base step so the answer is still
  // built and sent.
  void DoBindingSuccessResponse(TlynUDPSocket* Socket, TlynSTUN_Message* Request,
                                TlynSTUN_Message* Response) override {
    ++SuccessSteps;
    TTestSTUNServer::DoBindingSuccessResponse(Socket, Request, Response);
  }
};

// Where it applies, the bytes are those of the composed answer (the server says it replaces
// steps, so it always composes with the message objects).
TEST(PlainBindingAnswer, EqualsTheComposedAnswer) {
  struct TCase {
    const char* Name;
    bool IPv6;
    uint32_t Cookie;
    bool Software, Origin, Source;
    bool NoLocalIP;
  };
  // The cases cover a non-magic cookie, a request with every optional attribute off, an empty
  // local IP, and IPv6 with RESPONSE-ORIGIN off. Each variant must still give identical bytes.
  const TCase cases[] = {
      {"defaults", false, cSTUN_MagicCookie, true, true, true, false},
      {"RFC 3489 cookie", false, 0x01020304, true, true, true, false},
      {"nothing optional", false, cSTUN_MagicCookie, false, false, false, false},
      {"no local address", false, cSTUN_MagicCookie, true, true, true, true},
      {"IPv6", true, cSTUN_MagicCookie, true, false, true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TStepCountingServer server;
    // Forces the composed path, so the bytes in Sent are the message objects' answer; SuccessSteps
    // of 1 confirms that path ran.
    server.Replaced = true;
    TlynSTUNServer_Options* options = server.STUNOptions();
    options->SetSoftware(c.Software);
    options->BindingAttributes()->SetResponseOrigin(c.Origin);
    options->BindingAttributes()->SetSourceAddress(c.Source);
    auto peer = PeerWithBytes(c.IPv6);
    if (c.NoLocalIP) peer->SetLocalIP("");
    // A request with no attributes, carrying the case's cookie.
    const TlynBytes request = BuildMessage({}, stmcRequest, c.Cookie);
    server.DoReadData(peer.get(), request);
    ASSERT_EQ(peer->Sent.size(), 1u);
    TlynBytes plain;
    // Composed from the same request, peer and options, the plain answer must match the sent bytes
    // exactly.
    ASSERT_TRUE(ComposePlainBindingAnswer(request, *peer, *options, plain));
    EXPECT_EQ(plain, peer->Sent[0]);
    EXPECT_EQ(server.SuccessSteps, 1);
  }
}

TEST(PlainBindingApplies, RefusedByEverythingTheComposerLeavesOutOrThatWatches) {
  // Handle sets with zero, one and two bindings. The count matters only for OTHER-ADDRESS, which
  // the default options send once a second binding exists.
  const TIdSocketHandles none;
  TIdSocketHandles one;
  one.Add();
  TIdSocketHandles two;
  two.Add();
  two.Add();
  const struct {
    const char* Name;
    std::function<void(TlynSTUNServer_Options&)> Set;
    // A reference member; it stays valid because the handle sets above outlive the array.
    const TIdSocketHandles& Bindings;
    bool Hooked;
    bool Applies;
  } cases[] = {
      {"defaults, one binding", [](TlynSTUNServer_Options&) {}, one, false, true},
      {"no bindings yet", [](TlynSTUNServer_Options&) {}, none, false, true},
      {"OTHER-ADDRESS off, two bindings",
       [](TlynSTUNServer_Options& o) { o.BindingAttributes()->SetOtherAddress(false); }, two, false,
       true},
      {"OTHER-ADDRESS for a second binding", [](TlynSTUNServer_Options&) {}, two, false, false},
      {"FINGERPRINT", [](TlynSTUNServer_Options& o) { o.SetFingerprint(true); }, one, false, false},
      {"credential gate", [](TlynSTUNServer_Options& o) { o.Authentication()->SetEnabled(true); },
       one, false, false},
      {"redirection",
       [](TlynSTUNServer_Options& o) {
         o.BindingAttributes()->AlternateServer()->SetEnabled(true);
       },
       one, false, false},
      {"NAT behaviour discovery",
       [](TlynSTUNServer_Options& o) { o.BindingAttributes()->NATDiscovery()->SetEnabled(true); },
       one, false, false},
      {"a hook", [](TlynSTUNServer_Options&) {}, one, true, false},
  };
  // Fresh default options for each case, so a setting from one case never carries into the next.
  for (const auto& c : cases) {
    TlynSTUNServer_Options options;
    c.Set(options);
    EXPECT_EQ(PlainBindingApplies(options, c.Bindings, c.Hooked), c.Applies) << c.Name;
  }
}

// The server skips its message objects for a bare request where it may, and goes through its
// steps when a class replaces one or a success handler watches.
TEST(PlainBindingApplies, TheServerAnswersStraightUnlessHooked) {
  // Either a replaced step or a success handler forces the step path. An expected count of 0 shows
  // that the straight answer skips DoBindingSuccessResponse entirely.
  const struct {
    const char* Name;
    bool Replaced, Handler;
    int SuccessSteps;
  } cases[] = {
      {"nothing hooked", false, false, 0},
      {"a step replaced", true, false, 1},
      {"a success handler", false, true, 1},
  };
  const TlynBytes request = BuildMessage();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TStepCountingServer server;
    server.Replaced = c.Replaced;
    int handled = 0;
    // The handler captures handled by reference and counts its calls; the test checks that it ran
    // exactly once when set.
    if (c.Handler)
      server.OnSTUNRequestSuccess = [&](TObject*, const TlynSTUN_Message*, TlynSTUN_Message*,
                                        bool&) { ++handled; };
    auto peer = PeerWithBytes(false);
    server.DoReadData(peer.get(), request);
    // Every case sends exactly one answer, whichever path produced it.
    ASSERT_EQ(peer->Sent.size(), 1u);
    EXPECT_EQ(server.SuccessSteps, c.SuccessSteps);
    EXPECT_EQ(handled, c.Handler ? 1 : 0);
  }
}

TEST(PlainBindingAnswer, RefusesAnythingButABareBindingRequestFromAPeerWithItsBytes) {
  TlynSTUNServer_Options options;
  const TlynBytes bare = BuildMessage();
  TlynBytes withAttribute = BuildMessage([](TlynSTUN_Message& m) {
    auto software = std::make_unique<TlynSTUN_Attribute_SOFTWARE>();
    software->SetSoftware("x");
    m.Attributes()->Add(std::move(software));
  });
  // One byte past the length declared in the header.
  TlynBytes longer = bare;
  longer.push_back(0);
  const struct {
    const char* Name;
    TlynBytes Request;
  } requests[] = {
      {"an attribute", withAttribute},
      {"a byte more", longer},
      {"an indication", WithType(bare, 0x0011)},
      {"another method", WithType(bare, 0x0003)},
      {"a length without attributes",
       [&] {
         // Sets the low byte of the header's length field, so the request claims 4 bytes of
         // attributes while none follow.
         TlynBytes b = bare;
         b[3] = 4;
         return b;
       }()},
  };
  // Reused across calls; only the return value is checked for the refused requests.
  TlynBytes answer;
  auto peer = PeerWithBytes(false);
  for (const auto& r : requests)
    EXPECT_FALSE(ComposePlainBindingAnswer(r.Request, *peer, options, answer)) << r.Name;

  // A peer that never kept its address bytes.
  auto noBytes = TRecordingPeer::IPv4();
  EXPECT_FALSE(ComposePlainBindingAnswer(bare, *noBytes, options, answer));
  auto changed = PeerWithBytes(false);
  changed->SetIP("198.51.100.7"); // the bytes no longer stand for the address
  EXPECT_FALSE(ComposePlainBindingAnswer(bare, *changed, options, answer));
  auto otherFamily = PeerWithBytes(false);
  // The family no longer matches the four kept IPv4 bytes.
  otherFamily->SetIPVersion(ipV6);
  EXPECT_FALSE(ComposePlainBindingAnswer(bare, *otherFamily, options, answer));
  // The same bare request, peer and default options are accepted, so each refusal above comes from
  // the one thing changed.
  EXPECT_TRUE(ComposePlainBindingAnswer(bare, *peer, options, answer));
}

} // namespace
} // namespace lyn::test
