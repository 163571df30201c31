// Request processing from datagram to answer: DoReadData with a peer that records what it is
// asked to send, checked for the exact answer (class, attribute order, values) and for the
// events and exceptions raised on the way.
#include "lynSTUNServer_TestSupport.h"

#include "lynIdUDPBase.h"
#include "lynSTUN_Server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace lyn::test {
namespace {

using Kinds = std::vector<TlynStunMessageAttribute>;

// Runs STUN requests through the server's read path and checks each answer: its class, its
// attributes in order, their values, and which events, exception messages and drop counters the
// request produced. PipelineTest gives every test a server whose handlers record, plus a peer that
// stores each datagram the server sends. Feed runs a datagram through the server's exception
// guard. Most cases sit in a table that two parameterized tests replay, one through the guard and
// one calling DoReadData directly. Other tests cover exchanges over several datagrams (nonce
// challenges, stale nonces, nonce floods), the guard's exception filter, the sample request files
// and forged sender addresses.
constexpr uint16_t cSuccess = 0x0101;
constexpr uint16_t cError = 0x0111;
// Twelve zero bytes, matched against the transaction id of answers to requests whose header failed
// the check (ExpectZeroHeader): such answers do not echo the request's id.
const TlynBytes cZeroId(12, 0);

// ---- Fixture ---------------------------------------------------------------------------------

class PipelineTest : public ::testing::Test {
public:
  // Each handler first checks that it was raised by this server. The success and error handlers
  // also check that Accept arrives true, then count the call. Cases that need a different decision
  // replace a handler in their Setup, which runs after SetUp.
  void SetUp() override {
    // A fresh IPv4 peer for every test; a case's Setup may replace it (IPv6) or change its local
    // endpoint before Feed runs.
    Peer = TRecordingPeer::IPv4();
    Server.OnSTUNException = [this](TObject* Sender, const Exception& E) {
      EXPECT_EQ(Sender, &Server);
      // Only the message text is kept, so cases can compare against plain strings and "*" can
      // match any single message.
      Exceptions.push_back(E.Message());
    };
    Server.OnSTUNRequestSuccess = [this](TObject* Sender, const TlynSTUN_Message*,
                                         TlynSTUN_Message*, bool& Accept) {
      EXPECT_EQ(Sender, &Server);
      EXPECT_TRUE(Accept);
      ++SuccessEvents;
    };
    Server.OnSTUNRequestError = [this](TObject* Sender, const TlynSTUN_Message*, TlynSTUN_Message*,
                                       bool& Accept) {
      EXPECT_EQ(Sender, &Server);
      EXPECT_TRUE(Accept);
      ++ErrorEvents;
    };
    Server.OnSTUNRequestAuthorization = [this](TObject* Sender, const TlynSTUN_Message* aRequest,
                                               const std::string& aUsername,
                                               const std::string& aRealm, std::string& Password) {
      EXPECT_EQ(Sender, &Server);
      EXPECT_NE(aRequest, nullptr);
      // The server must hand the out-parameter over empty. An unknown user therefore keeps an
      // empty password, and the integrity check that follows fails.
      EXPECT_TRUE(Password.empty());
      // Records "user|realm" for each lookup, so cases can check both how many lookups happened
      // and which realm was used: the one from the request or the one configured.
      AuthCalls.push_back(aUsername + "|" + aRealm);
      // Only this user name gets a password; every other user name, such as the one in
      // UnknownUserGetsNoAnswer, leaves it empty.
      if (aUsername == "alice") Password = "secret";
    };
  }

  // Feeds one datagram through the exception guard, as the UDP server does.
  void Feed(const TlynBytes& aBytes) { Server.OnUDPReadEvent(&Server, Peer.get(), aBytes); }

  // The one answer the last Feed produced.
  TAnswer LastAnswer() {
    // A non-fatal check: the test continues, and an empty TAnswer is returned instead of reading
    // past an empty vector.
    EXPECT_FALSE(Peer->Sent.empty());
    if (Peer->Sent.empty()) return {};
    // Decodes only the newest datagram. Tests that feed several requests therefore always see the
    // answer to their last Feed.
    return ReadAnswer(Peer->Sent.back());
  }

  // Both switches below are needed for long-term challenges. With only Authentication enabled,
  // AuthenticationWithoutLongTermRefusesEverything expects a plain 401 with no NONCE or REALM.
  TlynSTUNServer_Authentication* Auth() { return Server.STUNOptions()->Authentication(); }
  void EnableLongTerm() {
    Auth()->SetEnabled(true);
    Auth()->LongTermCredentials()->SetEnabled(true);
  }

  // TTestSTUNServer records the routes it would send from (Routes) and keeps the counters the
  // cases inspect.
  TTestSTUNServer Server;
  // Owned by the fixture; Feed passes the raw pointer, so the peer must outlive each Feed call.
  std::unique_ptr<TRecordingPeer> Peer;
  std::vector<std::string> Exceptions;
  std::vector<std::string> AuthCalls;
  // Incremented by the handlers installed in SetUp. Cases that install their own handler stop
  // these counts.
  int SuccessEvents = 0;
  int ErrorEvents = 0;
};

// ---- Datagrams -------------------------------------------------------------------------------

// The message with one more attribute of aCode and four value bytes, its length field updated.
TlynBytes WithRawAttribute(TlynBytes aBytes, uint16_t aCode) {
  // Type in big-endian order, value length 4, then four value bytes 1 to 4. A 4-byte value needs
  // no padding, so the frame is exactly 8 bytes.
  const TlynBytes frame = {
      static_cast<uint8_t>(aCode >> 8), static_cast<uint8_t>(aCode), 0, 4, 1, 2, 3, 4};
  aBytes.insert(aBytes.end(), frame.begin(), frame.end());
  // The header's length counts only the bytes after the 20-byte header. For example, an empty
  // request plus one frame gives 8, written big-endian into bytes 2 and 3.
  const size_t length = aBytes.size() - cSTUN_HeaderSize;
  aBytes[2] = static_cast<uint8_t>(length >> 8);
  aBytes[3] = static_cast<uint8_t>(length);
  return aBytes;
}

// The table's baseline request. EmptyBindingRequest expects its answer to echo cSTUN_MagicCookie
// and cTid.
TlynBytes BindingRequest() {
  return BuildMessage();
}

// ORs bits into the first byte, where the top two bits of the message type must be zero. The three
// TopBit cases expect a 400 or, with SilentUnserved on, a drop counted as malformed.
TlynBytes WithFirstByte(uint8_t aBits) {
  TlynBytes bytes = BindingRequest();
  bytes[0] |= aBits;
  return bytes;
}

// By default carries the user name and password that SetUp's handler accepts, so only the nonce
// decides the result. Passing "wrong" or another user makes the integrity check fail.
TlynBytes LongTermRequest(const std::string& aNonce, const std::string& aPassword = "secret",
                          const std::string& aUser = "alice") {
  return BuildMessage(
      [&](TlynSTUN_Message& m) { UseLongTerm(m, aUser, "Velmora", aNonce, aPassword); });
}

// Short-term credentials with a FINGERPRINT. With only Authentication enabled, the password event
// is still asked once, yet the answer is a 401.
TlynBytes ShortTermRequest() {
  return BuildMessage([](TlynSTUN_Message& m) {
    m.SetCredentials(stauShortTermCredential);
    m.SetUsername("alice");
    m.SetPassword("secret");
    m.SetFingerprint(stfsFingerprintValid);
  });
}

// USERHASH appears twice around PASSWORD-ALGORITHM. The 420 answers must list each code once, in
// first-seen order, as RefusedAttributesLongTerm checks byte by byte.
TlynBytes RefusedAttributesRequest() {
  return BuildMessage([](TlynSTUN_Message& m) {
    AddAttribute(m, std::make_unique<TlynSTUN_Attribute_Userhash>());
    AddAttribute(m, std::make_unique<TlynSTUN_Attribute_Password_Algorithm>());
    AddAttribute(m, std::make_unique<TlynSTUN_Attribute_Userhash>());
  });
}

// A Binding request asking for a change (CHANGE-REQUEST flags), completed by aFill.
TlynBytes ChangeRequest(uint32_t aFlags, uint32_t aCookie = cSTUN_MagicCookie,
                        const std::function<void(TlynSTUN_Message&)>& aFill = {}) {
  // CHANGE-REQUEST goes in first, then whatever aFill adds. A cookie other than cSTUN_MagicCookie
  // turns the request into a classic one, as in DiscoveryClassicRequestGetsChangedAddress.
  return BuildMessage(
      [&](TlynSTUN_Message& m) {
        auto change = std::make_unique<TlynSTUN_Attribute_CHANGE_REQUEST>();
        change->SetFlags(aFlags);
        AddAttribute(m, std::move(change));
        if (aFill) aFill(m);
      },
      stmcRequest, aCookie);
}

constexpr uint32_t cChangeIP = TlynSTUN_Attribute_CHANGE_REQUEST::cChangeIP;
constexpr uint32_t cChangePort = TlynSTUN_Attribute_CHANGE_REQUEST::cChangePort;

// A request with RESPONSE-PORT 40000, its value 4 bytes long or, cut, 2 bytes.
TlynBytes ResponsePortRequest(bool aShort) {
  // The header takes bytes 0 to 19 and the single attribute's length field takes bytes 22 and 23.
  // Rewriting byte 23 therefore declares a 2-byte value, while the datagram size and the header
  // length stay the same.
  TlynBytes b = BuildMessage([](TlynSTUN_Message& m) {
    auto port = std::make_unique<TlynSTUN_Attribute_RESPONSE_PORT>();
    port->SetPort(40000);
    AddAttribute(m, std::move(port));
  });
  // The value's last two bytes are zero either way; a 2-byte value leaves them as padding.
  if (aShort) b[23] = 2;
  // Both variants must route the answer to port 40000 under discovery, so a RESPONSE-PORT value of
  // 2 bytes is read the same as one of 4.
  return b;
}

// A request of 20 + 4 + aPadding bytes carrying PADDING.
TlynBytes PaddedRequest(uint16_t aPadding) {
  // PADDING with aPadding value bytes; PaddedRequest(400) is 424 bytes, which
  // DiscoveryPaddingUpToTheRequestSize uses as the upper bound for the answer.
  return BuildMessage([aPadding](TlynSTUN_Message& m) {
    auto padding = std::make_unique<TlynSTUN_Attribute_PADDING>();
    padding->SetPaddingLength(aPadding);
    AddAttribute(m, std::move(padding));
  });
}

// Discovery on 127.0.0.1 and 127.0.0.2 times 3478 and 3479; the peer reached 127.0.0.1:3478.
void EnableDiscovery(PipelineTest& t) {
  // The four endpoints form a 2×2 grid of IP and port. The peer's default local endpoint is the
  // primary IP and port, so most discovery cases start at that corner.
  auto* discovery = t.Server.STUNOptions()->BindingAttributes()->NATDiscovery();
  discovery->SetEnabled(true);
  discovery->SetPrimaryIP("127.0.0.1");
  discovery->SetAlternateIP("127.0.0.2");
  discovery->SetPrimaryPort(3478);
  discovery->SetAlternatePort(3479);
}

// Exactly one route must be recorded. The destination IP is always the sender's. Only the source
// endpoint and the destination port vary, the port moving when RESPONSE-PORT asks for it.
void ExpectRoute(PipelineTest& t, const std::string& aFromIP, uint16_t aFromPort,
                 uint16_t aToPort) {
  ASSERT_EQ(t.Server.Routes.size(), 1u);
  EXPECT_EQ(t.Server.Routes[0].FromIP, aFromIP);
  EXPECT_EQ(t.Server.Routes[0].FromPort, aFromPort);
  EXPECT_EQ(t.Server.Routes[0].ToIP, "192.0.2.1");
  EXPECT_EQ(t.Server.Routes[0].ToPort, aToPort);
}

// ---- The table -------------------------------------------------------------------------------

struct PipelineCase {
  // Used as the test name suffix, so it must be a valid gtest name and unique in the table.
  const char* Name;
  // Called afresh by each of the two parameterized tests, so a datagram is never shared between
  // runs.
  std::function<TlynBytes()> Datagram;
  // Runs after SetUp and before the datagram is fed. It may replace handlers, the peer or the
  // options.
  std::function<void(PipelineTest&)> Setup; // options, bindings, peer, handlers
  // Expected: no answer when Type is 0.
  uint16_t Type = 0;
  // Compared as a whole vector, so both the order and any repetition (two OTHER-ADDRESS entries)
  // must match exactly.
  Kinds Attributes = {};
  // Zero skips the error code, reason and event-count checks. Cases of the error class still set
  // it, because their code is the point of the case.
  uint16_t ErrorCode = 0;
  std::string Reason = {};
  // Checked by both parameterized tests, except that the direct test skips "*" and compares
  // against what it raised for the handler-exception case.
  std::string Exception = {}; // message reaching OnSTUNException; "*" any; empty none
  // Runs last. When Type is 0 it gets an empty TAnswer, so such checks may only look at the
  // fixture.
  std::function<void(const TAnswer&, PipelineTest&)> Check = {};
};

// Lets gtest print a case by name instead of dumping the struct's bytes, which contain
// std::function members.
void PrintTo(const PipelineCase& aCase, std::ostream* aOut) {
  *aOut << aCase.Name;
}

// For requests the server accepted at header level: cookie and transaction id are echoed
// unchanged.
void ExpectEchoedHeader(const TAnswer& a, PipelineTest&) {
  EXPECT_EQ(a.Cookie, cSTUN_MagicCookie);
  EXPECT_EQ(a.TransactionId, cTid);
}

// For answers to requests whose header failed the check: cookie and transaction id come back
// zeroed, not echoed.
void ExpectZeroHeader(const TAnswer& a, PipelineTest&) {
  EXPECT_EQ(a.Cookie, 0u);
  EXPECT_EQ(a.TransactionId, cZeroId);
}

// A function-local static, built once on first use by INSTANTIATE_TEST_SUITE_P, so the lambdas
// inside can capture nothing from a test.
const std::vector<PipelineCase>& Cases() {
  static const std::vector<PipelineCase> cases = {
      // -- Framing and class dispatch
      {"TooShort",
       [] {
         // One byte short of the 20-byte header. Expected: no answer and no exception, so
         // undersized datagrams are ignored without a report.
         TlynBytes b = BindingRequest();
         b.resize(19);
         return b;
       },
       {},
       0,
       {}},
      {"EmptyBindingRequest",
       BindingRequest,
       {},
       cSuccess,
       Kinds{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaSoftware},
       0,
       "",
       "",
       [](const TAnswer& a, PipelineTest& t) {
         // The answer echoes the request header, XOR-MAPPED-ADDRESS gives the peer's address and
         // port 32853, and RESPONSE-ORIGIN gives the local endpoint it arrived on.
         ExpectEchoedHeader(a, t);
         ExpectAddress(a.Get<TlynSTUN_Attribute>(stmaXOR_Mapped_Address), 1, "192.0.2.1", 32853);
         ExpectAddress(a.Get<TlynSTUN_Attribute>(stmaResponse_Origin), 1, "127.0.0.1", 3478);
         EXPECT_EQ(a.Get<TlynSTUN_Attribute_SOFTWARE>(stmaSoftware)->Software(), "Velmora 4.5.0");
         // No FINGERPRINT is added while the option stays off and the request carried none.
         EXPECT_EQ(a.Fingerprint, stfsNone);
         // Exactly one success event per answered request.
         EXPECT_EQ(t.SuccessEvents, 1);
       }},
      {"ClassicCookieGetsMappedAddress",
       [] { return BuildMessage({}, stmcRequest, 0x01020304); },
       {},
       cSuccess,
       Kinds{stmaMapped_Address, stmaResponse_Origin, stmaSource_Address, stmaSoftware},
       0,
       "",
       "",
       [](const TAnswer& a, PipelineTest&) {
         // Without the magic cookie the answer echoes whatever cookie came in and uses the classic
         // attribute set: MAPPED-ADDRESS and SOURCE-ADDRESS.
         EXPECT_EQ(a.Cookie, 0x01020304u);
         ExpectAddress(a.Get<TlynSTUN_Attribute>(stmaMapped_Address), 1, "192.0.2.1", 32853);
         // SOURCE-ADDRESS reports the local endpoint, the same value RESPONSE-ORIGIN carries.
         ExpectAddress(a.Get<TlynSTUN_Attribute>(stmaSource_Address), 1, "127.0.0.1", 3478);
         // Classic attributes have no padding: the text fills whole words inside its value.
         EXPECT_EQ(a.Get<TlynSTUN_Attribute_SOFTWARE>(stmaSoftware)->Software(),
                   "Velmora 4.5.0   ");
       }},
      // The header check comes before FINGERPRINT is ordered, whatever the options say.
      {"TopBit0x40", [] { return WithFirstByte(0x40); },
       [](PipelineTest& t) { t.Server.STUNOptions()->SetFingerprint(true); }, cError,
       Kinds{stmaError_Code, stmaSoftware}, 400, "Invalid Header Format   ", "", ExpectZeroHeader},
      {"TopBit0x80",
       [] { return WithFirstByte(0x80); },
       {},
       cError,
       Kinds{stmaError_Code, stmaSoftware},
       400,
       "Invalid Header Format   ",
       "",
       ExpectZeroHeader},
      {"TopBits0xC0",
       [] { return WithFirstByte(0xC0); },
       {},
       cError,
       Kinds{stmaError_Code, stmaSoftware},
       400,
       "Invalid Header Format   ",
       "",
       ExpectZeroHeader},
      // Indications never get an answer; they are counted as dropped.
      {"IndicationIsNotAnswered",
       [] { return BuildMessage({}, stmcIndication); },
       {},
       0,
       {},
       0,
       "",
       "",
       [](const TAnswer&, PipelineTest& t) {
         // Dropped is indexed by reason. Each case that goes unanswered checks that its own reason
         // was counted once.
         EXPECT_EQ(t.Server.Counters().Dropped[sdrNotRequest], 1u);
       }},
      // What the server does not serve stays unanswered when SilentUnserved is on, and is
      // counted by reason; cookie-less requests are dropped with ClassicRequests off.
      {"SilentUnservedOtherMethod", [] { return WithType(BindingRequest(), 0x0003); },
       [](PipelineTest& t) { t.Server.STUNOptions()->SetSilentUnserved(true); }, 0, {}, 0, "", "",
       [](const TAnswer&, PipelineTest& t) {
         // With SilentUnserved on, a method other than Binding is dropped and counted under
         // sdrMethod rather than answered with 400.
         EXPECT_EQ(t.Server.Counters().Dropped[sdrMethod], 1u);
       }},
      {"SilentUnservedBadHeader", [] { return WithFirstByte(0x80); },
       [](PipelineTest& t) { t.Server.STUNOptions()->SetSilentUnserved(true); }, 0, {}, 0, "", "",
       [](const TAnswer&, PipelineTest& t) {
         // A bad header under SilentUnserved is counted as malformed instead of producing the
         // zero-header 400.
         EXPECT_EQ(t.Server.Counters().Dropped[sdrMalformed], 1u);
       }},
      {"SilentUnservedStillAnswersBinding", BindingRequest,
       [](PipelineTest& t) { t.Server.STUNOptions()->SetSilentUnserved(true); }, cSuccess,
       Kinds{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaSoftware}},
      {"ClassicRequestsOff", [] { return BuildMessage({}, stmcRequest, 0x01020304); },
       [](PipelineTest& t) { t.Server.STUNOptions()->SetClassicRequests(false); }, 0, {}, 0, "",
       "",
       [](const TAnswer&, PipelineTest& t) {
         // Classic requests are dropped silently and counted apart once ClassicRequests is off.
         EXPECT_EQ(t.Server.Counters().Dropped[sdrClassic], 1u);
       }},
      {"ClassicUnknownAttributesFillWholeWords",
       [] {
         // A classic request with CHANGE-REQUEST and discovery disabled. The attribute goes
         // through Attributes()->Add directly, so it is present in the datagram.
         return BuildMessage(
             [](TlynSTUN_Message& m) {
               auto change = std::make_unique<TlynSTUN_Attribute_CHANGE_REQUEST>();
               change->SetFlags(TlynSTUN_Attribute_CHANGE_REQUEST::cChangeIP);
               m.Attributes()->Add(std::move(change));
             },
             stmcRequest, 0x01020304);
       },
       {}, cError, Kinds{stmaUnknown_Attributes, stmaError_Code, stmaSoftware}, 420,
       "Unknown Attribute   ", "",
       [](const TAnswer& a, PipelineTest& t) {
         // One code, repeated: a classic list fills whole words.
         const TlynBytes& raw = t.Peer->Sent.back();
         // Offset 22 is the length of the first answer attribute, UNKNOWN-ATTRIBUTES, after 20
         // header bytes and a 2-byte type. A length of 4 means one 2-byte code stored twice, as
         // the next check confirms.
         EXPECT_EQ(BytesToWord(raw, 22), 4);
         EXPECT_EQ(BytesToWord(raw, 24), BytesToWord(raw, 26));
         (void)a;
       }},
      {"OtherMethod",
       [] { return WithType(BindingRequest(), 0x0003); },
       {},
       cError,
       Kinds{stmaError_Code, stmaSoftware},
       400,
       "Invalid Request",
       "Invalid Request"},
      // Method 0x101 shares its low 8 bits with Binding.
      {"Method0x101IsNoBinding",
       [] { return WithType(BindingRequest(), 0x0401); },
       {},
       cError,
       Kinds{stmaError_Code, stmaSoftware},
       400,
       "Invalid Request",
       "Invalid Request"},
      {"SuccessResponseIgnored",
       [] { return WithType(BindingRequest(), 0x0101); },
       {},
       0,
       {},
       0,
       "",
       "",
       [](const TAnswer&, PipelineTest& t) { EXPECT_EQ(t.SuccessEvents + t.ErrorEvents, 0); }},
      {"ErrorResponseIgnored", [] { return WithType(BindingRequest(), 0x0111); }, {}, 0, {}},
      {"UnknownOptionalAndIgnoredAttributesChangeNothing",
       [] {
         // Known optional attributes plus an unknown code from the comprehension-optional range.
         // The answer must match EmptyBindingRequest's attribute list exactly.
         return WithRawAttribute(
             BuildMessage([](TlynSTUN_Message& m) {
               AddAttribute(m, std::make_unique<TlynSTUN_Attribute_CHANGE_REQUEST>());
               AddAttribute(m, std::make_unique<TlynSTUN_Attribute_RESPONSE_PORT>());
               AddAttribute(m, std::make_unique<TlynSTUN_Attribute_PADDING>());
               AddAttribute(m, std::make_unique<TlynSTUN_Attribute_CACHE_TIMEOUT>());
             }),
             0x8050);
       },
       {},
       cSuccess,
       Kinds{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaSoftware}},
      // A comprehension-required attribute the server does not know: 420 naming each once.
      {"UnknownComprehensionRequiredGets420",
       [] {
         // Three unknown codes below 0x8000, one of them repeated. The answer's list drops the
         // repeat and keeps arrival order.
         return WithRawAttribute(
             WithRawAttribute(WithRawAttribute(BindingRequest(), 0x7000), 0x0000), 0x7000);
       },
       {},
       cError,
       Kinds{stmaUnknown_Attributes, stmaError_Code, stmaSoftware},
       420,
       "Unknown Attribute",
       "",
       [](const TAnswer& a, PipelineTest&) {
         // Raw is the answer's datagram bytes. The first attribute starts right after the 20-byte
         // header.
         const TlynBytes& raw = a.Raw;
         // The value lists the codes as they came: 0x7000, 0x0000.
         ASSERT_GE(raw.size(), 28u);
         // The bytes are the attribute type 0x000A, length 4, then the two distinct codes.
         EXPECT_EQ(TlynBytes(raw.begin() + 20, raw.begin() + 28),
                   (TlynBytes{0x00, 0x0A, 0x00, 0x04, 0x70, 0x00, 0x00, 0x00}));
       }},
      // The length field must match the datagram, both ways.
      {"LengthClaimsBytesThatAreMissing",
       [] {
         // Byte 3 is the low byte of the header length. Claiming 8 attribute bytes with none
         // present drops the request, raises the quoted message and counts it as malformed.
         TlynBytes b = BindingRequest();
         b[3] = 8;
         return b;
       },
       {},
       0,
       {},
       0,
       "",
       "STUN header announces 8 attribute bytes, the datagram holds 0",
       [](const TAnswer&, PipelineTest& t) {
         EXPECT_EQ(t.Server.Counters().Dropped[sdrMalformed], 1u);
       }},
      {"DatagramLongerThanItsLength",
       [] {
         // The 8-byte frame is present but the header length is zeroed, which tests the mismatch
         // in the other direction.
         TlynBytes b = WithRawAttribute(BindingRequest(), 0x8050);
         b[3] = 0;
         return b;
       },
       {},
       0,
       {},
       0,
       "",
       "STUN header announces 0 attribute bytes, the datagram holds 8"},
      {"TruncatedAttribute",
       [] {
         // USERNAME holding a 5-byte name takes 12 bytes on the wire. Cutting the last 4 leaves
         // the attribute incomplete. Any one exception message is accepted, since only its
         // presence is pinned.
         TlynBytes b = BuildMessage([](TlynSTUN_Message& m) {
           auto user = std::make_unique<TlynSTUN_Attribute_USERNAME>();
           user->SetUsername("alice");
           AddAttribute(m, std::move(user));
         });
         b.resize(b.size() - 4);
         return b;
       },
       {},
       0,
       {},
       0,
       "",
       "*"},

      // -- Redirection
      {"AlternateServer", BindingRequest,
       [](PipelineTest& t) {
         // An enabled alternate server turns an ordinary Binding request into a 300 that carries
         // the alternate endpoint.
         auto* alt = t.Server.STUNOptions()->BindingAttributes()->AlternateServer();
         alt->SetEnabled(true);
         alt->SetIPAddress("192.0.2.10");
         alt->SetPort(3479);
       },
       cError, Kinds{stmaError_Code, stmaAlternate_Server, stmaSoftware}, 300, "Try Alternate", "",
       [](const TAnswer& a, PipelineTest&) {
         ExpectAddress(a.Get<TlynSTUN_Attribute>(stmaAlternate_Server), 1, "192.0.2.10", 3479);
       }},
      // Before the method and before any credential check; FINGERPRINT last.
      {"AlternateServerWithDomainForAnyRequest", [] { return WithType(BindingRequest(), 0x0003); },
       [](PipelineTest& t) {
         // Long-term auth, FINGERPRINT and a non-Binding method together. The 300 still wins over
         // both the method check and the credential challenge, and FINGERPRINT comes after
         // SOFTWARE.
         t.EnableLongTerm();
         t.Server.STUNOptions()->SetFingerprint(true);
         auto* alt = t.Server.STUNOptions()->BindingAttributes()->AlternateServer();
         alt->SetEnabled(true);
         alt->SetFamily(ipV6);
         alt->SetIPAddress("2001:db8::10");
         alt->SetDomain("stun.example.org");
       },
       cError,
       Kinds{stmaError_Code, stmaAlternate_Server, stmaAlternate_Domain, stmaSoftware,
             stmaFingerprint},
       300, "Try Alternate", "",
       [](const TAnswer& a, PipelineTest& t) {
         // Family 2 is the STUN code for IPv6, taken from SetFamily(ipV6).
         EXPECT_EQ(a.Get<TlynSTUN_Attribute>(stmaAlternate_Server)->Family(), 2);
         EXPECT_EQ(a.Get<TlynSTUN_Attribute_Alternate_Domain>(stmaAlternate_Domain)->Domain(),
                   "stun.example.org");
         EXPECT_EQ(a.Fingerprint, stfsFingerprintValid);
         // No nonce is stored, so the redirect happened before any challenge was issued.
         EXPECT_EQ(t.Server.GetNonces()->Count(), 0);
       }},

      // -- FINGERPRINT
      {"FingerprintMismatch",
       [] {
         // FINGERPRINT is the last attribute, so flipping one bit of the last byte corrupts its
         // value. The request is dropped with the quoted exception and no answer.
         TlynBytes b =
             BuildMessage([](TlynSTUN_Message& m) { m.SetFingerprint(stfsFingerprintValid); });
         b.back() ^= 0x01;
         return b;
       },
       {},
       0,
       {},
       0,
       "",
       "Invalid Fingerprint"},
      {"FingerprintOrderedWithoutOneInRequest", BindingRequest,
       [](PipelineTest& t) { t.Server.STUNOptions()->SetFingerprint(true); }, cSuccess,
       Kinds{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaSoftware, stmaFingerprint}, 0, "", "",
       [](const TAnswer& a, PipelineTest&) { EXPECT_EQ(a.Fingerprint, stfsFingerprintValid); }},
      {"FingerprintAsRequestedAnswersInKind",
       [] { return BuildMessage([](TlynSTUN_Message& m) { m.SetFingerprint(stfsFingerprintValid); }); },
       [](PipelineTest& t) { t.Server.STUNOptions()->SetFingerprintAsRequested(true); }, cSuccess,
       Kinds{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaSoftware, stmaFingerprint}},
      {"FingerprintAsRequestedNotAsked", BindingRequest,
       [](PipelineTest& t) { t.Server.STUNOptions()->SetFingerprintAsRequested(true); }, cSuccess,
       Kinds{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaSoftware}},
      {"FingerprintOnErrorAnswer", [] { return WithType(BindingRequest(), 0x0003); },
       [](PipelineTest& t) { t.Server.STUNOptions()->SetFingerprint(true); }, cError,
       Kinds{stmaError_Code, stmaSoftware, stmaFingerprint}, 400, "Invalid Request",
       "Invalid Request"},

      // -- Composition
      {"ThreeBindingsOtherAddress", BindingRequest,
       [](PipelineTest& t) {
         // Three bindings on consecutive ports. The peer's local endpoint is then moved to the
         // third one to pin down which binding the answer describes.
         TIdSocketHandles* bindings = t.Server.Bindings();
         const char* ips[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
         for (int i = 0; i < 3; ++i) {
           TIdSocketHandle* b = bindings->Add();
           b->SetIP(ips[i]);
           b->SetPort(static_cast<uint16_t>(3478 + i));
         }
         // The datagram arrived on the third binding.
         t.Peer->SetLocalIP("127.0.0.3");
         t.Peer->SetLocalPort(3480);
       },
       cSuccess,
       Kinds{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaOther_Address, stmaOther_Address,
             stmaSoftware},
       0, "", "",
       [](const TAnswer& a, PipelineTest&) {
         // RESPONSE-ORIGIN follows the binding the datagram arrived on, not the first binding in
         // the list.
         ExpectAddress(a.Get<TlynSTUN_Attribute>(stmaResponse_Origin), 1, "127.0.0.3", 3480);
         // The two OTHER-ADDRESS entries are read by index, in the order the answer lists them.
         ExpectAddress(a.Get<TlynSTUN_Attribute>(stmaOther_Address, 0), 1, "127.0.0.2", 3479);
         ExpectAddress(a.Get<TlynSTUN_Attribute>(stmaOther_Address, 1), 1, "127.0.0.3", 3480);
       }},
      {"IPv6PeerFamilies", BindingRequest, [](PipelineTest& t) { t.Peer = TRecordingPeer::IPv6(); },
       cSuccess, Kinds{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaSoftware}, 0, "", "",
       [](const TAnswer& a, PipelineTest&) {
         // The mapped address is rendered as uppercase hex groups with leading zeros removed.
         ExpectAddress(a.Get<TlynSTUN_Attribute>(stmaXOR_Mapped_Address), 2,
                       "2001:DB8:1234:5678:11:2233:4455:6677", 32853);
         // The loopback local address appears in its full zero-group form.
         ExpectAddress(a.Get<TlynSTUN_Attribute>(stmaResponse_Origin), 2, "0:0:0:0:0:0:0:1", 3478);
       }},
      {"NoLocalAddressNoOrigin", BindingRequest, [](PipelineTest& t) { t.Peer->SetLocalIP(""); },
       cSuccess, Kinds{stmaXOR_Mapped_Address, stmaSoftware}},
      {"OptionalAttributesOff", BindingRequest,
       [](PipelineTest& t) {
         // These three switches leave only the mapped address. With discovery on,
         // DiscoveryIgnoresTheAttributeSwitches shows the same switches have no effect.
         auto* options = t.Server.STUNOptions();
         options->SetSoftware(false);
         options->BindingAttributes()->SetResponseOrigin(false);
         options->BindingAttributes()->SetSourceAddress(false);
       },
       cSuccess, Kinds{stmaXOR_Mapped_Address}},

      // -- Handlers
      {"SuccessVetoed",
       BindingRequest,
       [](PipelineTest& t) {
         // A vetoed success sends nothing and raises no exception.
         t.Server.OnSTUNRequestSuccess = [](TObject*, const TlynSTUN_Message*, TlynSTUN_Message*,
                                            bool& Accept) { Accept = false; };
       },
       0,
       {}},
      {"SuccessHandlerAppends", BindingRequest,
       [](PipelineTest& t) {
         // The handler adds USERNAME after SOFTWARE, yet FINGERPRINT still comes last and
         // verifies, so the fingerprint is computed after the handler returns.
         t.Server.STUNOptions()->SetFingerprint(true);
         t.Server.OnSTUNRequestSuccess = [](TObject*, const TlynSTUN_Message*,
                                            TlynSTUN_Message* aResponse, bool&) {
           auto user = std::make_unique<TlynSTUN_Attribute_USERNAME>();
           user->SetUsername("extra");
           aResponse->Attributes()->Add(std::move(user));
         };
       },
       cSuccess,
       Kinds{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaSoftware, stmaUsername,
             stmaFingerprint},
       0, "", "",
       [](const TAnswer& a, PipelineTest&) {
         EXPECT_EQ(a.Get<TlynSTUN_Attribute_USERNAME>(stmaUsername)->Username(), "extra");
         EXPECT_EQ(a.Fingerprint, stfsFingerprintValid);
       }},
      {"ErrorVetoed",
       [] { return BuildMessage({}, stmcIndication); },
       [](PipelineTest& t) {
         // An indication with a vetoing error handler: no answer and no exception are expected.
         t.Server.OnSTUNRequestError = [](TObject*, const TlynSTUN_Message*, TlynSTUN_Message*,
                                          bool& Accept) { Accept = false; };
       },
       0,
       {}},
      {"HandlerExceptionEndsProcessing",
       BindingRequest,
       [](PipelineTest& t) {
         // The guard reports the handler's message through OnSTUNException and no answer is sent.
         // The direct test expects DoReadData to raise it.
         t.Server.OnSTUNRequestSuccess = [](TObject*, const TlynSTUN_Message*, TlynSTUN_Message*,
                                            bool&) { throw EInvalidOperation("boom"); };
       },
       0,
       {},
       0,
       "",
       "boom"},

      // -- Integrity while reading (authentication off)
      {"CorrectIntegrityWithoutAuthentication",
       [] { return LongTermRequest("any-nonce"); },
       {},
       cSuccess,
       Kinds{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaSoftware, stmaMesssage_Integrity},
       0,
       "",
       "",
       [](const TAnswer&, PipelineTest& t) {
         // With authentication off, the password event is still asked once to verify
         // MESSAGE-INTEGRITY, and the answer carries its own MESSAGE-INTEGRITY.
         EXPECT_EQ(t.AuthCalls, std::vector<std::string>{"alice|Velmora"});
       }},
      {"WrongIntegrity",
       [] { return LongTermRequest("any-nonce", "wrong"); },
       {},
       0,
       {},
       0,
       "",
       "Invalid Message Integrity"},
      {"UnknownUserGetsNoAnswer",
       [] { return LongTermRequest("any-nonce", "secret", "bob"); },
       {},
       0,
       {},
       0,
       "",
       "Invalid Message Integrity"},
      {"IntegrityWithoutRealmOrNonce",
       [] {
         // USERNAME and MESSAGE-INTEGRITY without REALM or NONCE: the integrity cannot be keyed,
         // so the password event is never asked and the result is 400 plus an exception.
         return BuildMessage([](TlynSTUN_Message& m) {
           auto user = std::make_unique<TlynSTUN_Attribute_USERNAME>();
           user->SetUsername("alice");
           AddAttribute(m, std::move(user));
           AddAttribute(m, std::make_unique<TlynSTUN_Attribute_MESSAGE_INTEGRITY>());
         });
       },
       {},
       cError,
       Kinds{stmaError_Code, stmaSoftware},
       400,
       "Invalid Request",
       "Invalid Message Integrity",
       [](const TAnswer&, PipelineTest& t) { EXPECT_TRUE(t.AuthCalls.empty()); }},

      // -- The credential gate
      {"AuthenticationWithoutLongTermRefusesEverything", ShortTermRequest,
       [](PipelineTest& t) { t.Auth()->SetEnabled(true); }, cError,
       Kinds{stmaError_Code, stmaSoftware}, 401, "Unauthorized", "",
       [](const TAnswer&, PipelineTest& t) { EXPECT_EQ(t.AuthCalls.size(), 1u); }},
      {"LongTermChallenge", BindingRequest, [](PipelineTest& t) { t.EnableLongTerm(); }, cError,
       Kinds{stmaNonce, stmaRealm, stmaError_Code, stmaSoftware}, 401, "Unauthorized", "",
       [](const TAnswer& a, PipelineTest& t) {
         // Issued nonces are 32 uppercase hexadecimal characters. Lowercase or other characters
         // would fail the find_first_not_of check.
         const std::string nonce = a.Nonce();
         EXPECT_EQ(nonce.size(), 32u);
         EXPECT_EQ(nonce.find_first_not_of("0123456789ABCDEF"), std::string::npos);
         EXPECT_EQ(a.Get<TlynSTUN_Attribute_REALM>(stmaRealm)->Realm(), "Velmora");
         // One challenge stores exactly one nonce.
         EXPECT_EQ(t.Server.GetNonces()->Count(), 1);
       }},
      {"LongTermUnknownNonce", [] { return LongTermRequest("0123456789ABCDEF0123456789ABCDEF"); },
       [](PipelineTest& t) { t.EnableLongTerm(); }, cError,
       Kinds{stmaNonce, stmaRealm, stmaError_Code, stmaSoftware}, 401, "Unauthorized"},
      {"LongTermConfiguredRealmNotRequestRealm",
       [] {
         // The request's realm differs from the configured one. The lookup still uses the
         // request's realm, while the challenge advertises the configured realm.
         return BuildMessage(
             [](TlynSTUN_Message& m) { UseLongTerm(m, "alice", "elsewhere", "n", "secret"); });
       },
       [](PipelineTest& t) {
         t.EnableLongTerm();
         t.Auth()->LongTermCredentials()->SetRealm("example.org");
       },
       cError, Kinds{stmaNonce, stmaRealm, stmaError_Code, stmaSoftware}, 401, "Unauthorized", "",
       [](const TAnswer& a, PipelineTest& t) {
         EXPECT_EQ(a.Get<TlynSTUN_Attribute_REALM>(stmaRealm)->Realm(), "example.org");
         EXPECT_EQ(t.AuthCalls, std::vector<std::string>{"alice|elsewhere"});
       }},
      {"RefusedAttributesLongTerm", RefusedAttributesRequest,
       [](PipelineTest& t) { t.EnableLongTerm(); }, cError,
       Kinds{stmaUnknown_Attributes, stmaError_Code, stmaSoftware}, 420, "Unknown Attribute", "",
       [](const TAnswer&, PipelineTest& t) {
         // UNKNOWN-ATTRIBUTES value: 0x001D then 0x001E, each once.
         const TlynBytes& raw = t.Peer->Sent.back();
         // Checks only the first 8 answer bytes after the header, that is UNKNOWN-ATTRIBUTES with
         // two distinct codes.
         const TlynBytes expected = {0x00, 0x0A, 0x00, 0x04, 0x00, 0x1D, 0x00, 0x1E};
         EXPECT_TRUE(std::equal(expected.begin(), expected.end(), raw.begin() + 20));
         // Refused attributes are answered before the challenge, so no nonce is issued.
         EXPECT_EQ(t.Server.GetNonces()->Count(), 0);
       }},
      {"RefusedAttributesWithoutLongTerm", RefusedAttributesRequest,
       [](PipelineTest& t) { t.Auth()->SetEnabled(true); }, cError,
       Kinds{stmaUnknown_Attributes, stmaError_Code, stmaSoftware}, 420, "Unknown Attribute"},
      // -- CHANGE-REQUEST without NAT behaviour discovery: no other address to answer from
      {"ChangeRequestOutsideDiscovery",
       [] { return ChangeRequest(cChangeIP | cChangePort); },
       {},
       cError,
       Kinds{stmaUnknown_Attributes, stmaError_Code, stmaSoftware},
       420,
       "Unknown Attribute",
       "",
       [](const TAnswer&, PipelineTest& t) {
         // A length of 2 with a single code, the CHANGE-REQUEST code, with no repeat even though
         // the classic case above fills a whole word.
         const TlynBytes& raw = t.Peer->Sent.back();
         const TlynBytes expected = {0x00, 0x0A, 0x00, 0x02, 0x00, 0x03};
         EXPECT_TRUE(std::equal(expected.begin(), expected.end(), raw.begin() + 20));
       }},
      {"ChangePortOutsideDiscovery",
       [] { return ChangeRequest(cChangePort); },
       {},
       cError,
       Kinds{stmaUnknown_Attributes, stmaError_Code, stmaSoftware},
       420,
       "Unknown Attribute"},
      {"ChangeRequestOutsideDiscoveryMeetsTheGateFirst", [] { return ChangeRequest(cChangeIP); },
       [](PipelineTest& t) { t.EnableLongTerm(); }, cError,
       Kinds{stmaNonce, stmaRealm, stmaError_Code, stmaSoftware}, 401, "Unauthorized"},
      {"ChangeRequestOnAnotherBindingThanDiscoverys", [] { return ChangeRequest(cChangeIP); },
       [](PipelineTest& t) {
         // Port 5000 is neither discovery port, so the request reached a binding outside discovery
         // and CHANGE-REQUEST is refused with 420.
         EnableDiscovery(t);
         t.Peer->SetLocalPort(5000);
       },
       cError, Kinds{stmaUnknown_Attributes, stmaError_Code, stmaSoftware}, 420,
       "Unknown Attribute"},

      // -- NAT behaviour discovery
      {"DiscoveryAnswer", [] { return ChangeRequest(0); }, EnableDiscovery, cSuccess,
       Kinds{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaOther_Address, stmaSoftware}, 0, "",
       "",
       [](const TAnswer& a, PipelineTest& t) {
         // Flags 0 under discovery: the answer adds OTHER-ADDRESS, meaning the alternate IP and
         // alternate port, and the route leaves from the binding the request reached.
         ExpectAddress(a.Get<TlynSTUN_Attribute>(stmaXOR_Mapped_Address), 1, "192.0.2.1", 32853);
         ExpectAddress(a.Get<TlynSTUN_Attribute>(stmaResponse_Origin), 1, "127.0.0.1", 3478);
         ExpectAddress(a.Get<TlynSTUN_Attribute>(stmaOther_Address), 1, "127.0.0.2", 3479);
         ExpectRoute(t, "127.0.0.1", 3478, 32853);
         EXPECT_EQ(t.SuccessEvents, 1);
       }},
      {"DiscoveryIgnoresTheAttributeSwitches", BindingRequest,
       [](PipelineTest& t) {
         // Every optional switch is off, yet the discovery answer keeps RESPONSE-ORIGIN and
         // OTHER-ADDRESS. Only SOFTWARE disappears.
         EnableDiscovery(t);
         auto* binding = t.Server.STUNOptions()->BindingAttributes();
         binding->SetResponseOrigin(false);
         binding->SetOtherAddress(false);
         binding->SetSourceAddress(false);
         t.Server.STUNOptions()->SetSoftware(false);
       },
       cSuccess, Kinds{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaOther_Address}},
      {"DiscoveryClassicRequestGetsChangedAddress",
       [] { return ChangeRequest(cChangePort, 0x01020304); }, EnableDiscovery, cSuccess,
       Kinds{stmaMapped_Address, stmaResponse_Origin, stmaSource_Address, stmaChanged_Address,
             stmaSoftware},
       0, "", "",
       [](const TAnswer& a, PipelineTest& t) {
         // A classic request with CHANGE-PORT. SOURCE-ADDRESS names the binding the answer leaves
         // from (primary IP, alternate port), and CHANGED-ADDRESS names the alternate IP and port.
         ExpectAddress(a.Get<TlynSTUN_Attribute>(stmaSource_Address), 1, "127.0.0.1", 3479);
         ExpectAddress(a.Get<TlynSTUN_Attribute>(stmaChanged_Address), 1, "127.0.0.2", 3479);
         ExpectRoute(t, "127.0.0.1", 3479, 32853);
       }},
      {"DiscoveryResponsePortOf4Bytes", [] { return ResponsePortRequest(false); }, EnableDiscovery,
       cSuccess,
       Kinds{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaOther_Address, stmaSoftware}, 0, "",
       "",
       [](const TAnswer& a, PipelineTest& t) {
         // The mapped address stays the sender's; only the answer's destination moves.
         ExpectAddress(a.Get<TlynSTUN_Attribute>(stmaXOR_Mapped_Address), 1, "192.0.2.1", 32853);
         // RESPONSE-PORT only redirects the destination port; the source binding is unchanged.
         ExpectRoute(t, "127.0.0.1", 3478, 40000);
       }},
      {"DiscoveryResponsePortOf2Bytes", [] { return ResponsePortRequest(true); }, EnableDiscovery,
       cSuccess,
       Kinds{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaOther_Address, stmaSoftware}, 0, "",
       "", [](const TAnswer&, PipelineTest& t) { ExpectRoute(t, "127.0.0.1", 3478, 40000); }},
      {"DiscoveryPaddingUpToTheRequestSize", [] { return PaddedRequest(400); },
       [](PipelineTest& t) {
         // FINGERPRINT on top of padding: the padded answer must still end with a valid
         // FINGERPRINT.
         EnableDiscovery(t);
         t.Server.STUNOptions()->SetFingerprint(true);
       },
       cSuccess,
       Kinds{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaOther_Address, stmaSoftware,
             stmaPadding, stmaFingerprint},
       0, "", "",
       [](const TAnswer& a, PipelineTest& t) {
         // The answer may not exceed the request and must be within 3 bytes of it. For a 424-byte
         // request, that means 421 to 424 bytes.
         const size_t request = PaddedRequest(400).size();
         const size_t answer = t.Peer->Sent.back().size();
         EXPECT_LE(answer, request);
         EXPECT_GT(answer + 4, request);
         EXPECT_EQ(a.Fingerprint, stfsFingerprintValid);
       }},
      {"DiscoveryPaddingNeverEnlargesTheAnswer", [] { return PaddedRequest(8); }, EnableDiscovery,
       cSuccess,
       Kinds{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaOther_Address, stmaSoftware}},
      {"DiscoveryAdvertisedAddresses", [] { return ChangeRequest(cChangeIP); },
       [](PipelineTest& t) {
         // Advertised addresses replace the reported IPs, while routing still uses the real local
         // ones.
         EnableDiscovery(t);
         auto* discovery = t.Server.STUNOptions()->BindingAttributes()->NATDiscovery();
         discovery->SetAdvertisedPrimaryIP("203.0.113.1");
         discovery->SetAdvertisedAlternateIP("203.0.113.2");
       },
       cSuccess,
       Kinds{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaOther_Address, stmaSoftware}, 0, "",
       "",
       [](const TAnswer& a, PipelineTest& t) {
         // CHANGE-IP moves the origin to the advertised alternate IP, keeping the primary port.
         ExpectAddress(a.Get<TlynSTUN_Attribute>(stmaResponse_Origin), 1, "203.0.113.2", 3478);
         ExpectAddress(a.Get<TlynSTUN_Attribute>(stmaOther_Address), 1, "203.0.113.2", 3479);
         // It leaves from the local address the advertised one stands for.
         ExpectRoute(t, "127.0.0.2", 3478, 32853);
       }},
      {"DiscoveryMeetsTheGateFirst", [] { return ChangeRequest(cChangeIP | cChangePort); },
       [](PipelineTest& t) {
         // With discovery and long-term auth both on, the challenge comes first and no route is
         // recorded.
         EnableDiscovery(t);
         t.EnableLongTerm();
       },
       cError, Kinds{stmaNonce, stmaRealm, stmaError_Code, stmaSoftware}, 401, "Unauthorized", "",
       [](const TAnswer&, PipelineTest& t) { EXPECT_TRUE(t.Server.Routes.empty()); }},
      {"RefusedAttributesPassWithoutAuthentication",
       RefusedAttributesRequest,
       {},
       cSuccess,
       Kinds{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaSoftware}},
  };
  // A reference to the static, so ValuesIn copies the cases once at registration.
  return cases;
}

class PipelineTableTest : public PipelineTest,
                          public ::testing::WithParamInterface<PipelineCase> {};

// Setup runs before the datagram is built, so options set there apply when Feed processes it.
TEST_P(PipelineTableTest, Answer) {
  const PipelineCase& c = GetParam();
  if (c.Setup) c.Setup(*this);
  Feed(c.Datagram());

  // The first message is streamed on failure, to show which unexpected exception arrived.
  if (c.Exception.empty())
    EXPECT_TRUE(Exceptions.empty()) << (Exceptions.empty() ? "" : Exceptions.front());
  else if (c.Exception == "*")
    EXPECT_EQ(Exceptions.size(), 1u);
  else
    EXPECT_EQ(Exceptions, std::vector<std::string>{c.Exception});

  // A case expecting no answer returns early, so its Check sees only fixture state.
  if (c.Type == 0) {
    EXPECT_TRUE(Peer->Sent.empty());
    if (c.Check) c.Check(TAnswer{}, *this);
    return;
  }
  // Fatal: exactly one datagram, or the answer checks below would read the wrong one.
  ASSERT_EQ(Peer->Sent.size(), 1u);
  const TAnswer answer = LastAnswer();
  EXPECT_EQ(answer.Type, c.Type);
  EXPECT_EQ(answer.Kinds, c.Attributes);
  // Error cases also pin down the events: exactly one error event and no success event.
  if (c.ErrorCode) {
    EXPECT_EQ(answer.ErrorCode(), c.ErrorCode);
    EXPECT_EQ(answer.Reason(), c.Reason);
    EXPECT_EQ(ErrorEvents, 1);
    EXPECT_EQ(SuccessEvents, 0);
  }
  if (c.Check) c.Check(answer, *this);
}

// The same datagrams without the guard: a datagram that is malformed, fails a check or is not
// served is reported as a result, never raised; only a handler that raises makes processing
// raise.
TEST_P(PipelineTableTest, ProcessingRaisesOnlyForHandlers) {
  // The same table without the guard. Handlers installed in SetUp still record, so Exceptions
  // shows what the server reported on its own.
  const PipelineCase& c = GetParam();
  if (c.Setup) c.Setup(*this);
  std::string raised;
  try {
    // DoReadData is called directly. Only a throwing handler should escape it, and that case is
    // handled next.
    Server.DoReadData(Peer.get(), c.Datagram());
  } catch (const Exception& E) {
    raised = E.Message();
  }
  // The only case whose expected message comes from a throwing handler. Its message must surface
  // as a raised exception instead.
  if (std::string(c.Name) == "HandlerExceptionEndsProcessing") {
    EXPECT_EQ(raised, c.Exception);
    return;
  }
  EXPECT_EQ(raised, "");
  // "*" cases are skipped here, since their message text is not pinned.
  if (c.Exception != "*") {
    EXPECT_EQ(Exceptions, c.Exception.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{c.Exception});
  }
}

// The name generator uses the case names, which is why they must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Datagrams, PipelineTableTest, ::testing::ValuesIn(Cases()),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// Every CHANGE-REQUEST from every discovery binding: the answer leaves from the binding with
// the flipped address and/or port and names it in RESPONSE-ORIGIN; OTHER-ADDRESS stays the
// binding with both flipped, seen from where the request arrived.
TEST_F(PipelineTest, DiscoveryFlipsRelativeToTheBindingReached) {
  // Walks all four discovery bindings with each of the four flag combinations, clearing recorded
  // state before each request.
  EnableDiscovery(*this);
  const std::string ips[2] = {"127.0.0.1", "127.0.0.2"};
  const uint16_t ports[2] = {3478, 3479};
  const uint32_t flags[] = {0, cChangePort, cChangeIP, cChangeIP | cChangePort};
  for (int address = 0; address < 2; ++address)
    for (int port = 0; port < 2; ++port)
      for (uint32_t flag : flags) {
        SCOPED_TRACE(ips[address] + ":" + std::to_string(ports[port]) + " flags " +
                     std::to_string(flag));
        Peer->Sent.clear();
        Server.Routes.clear();
        Peer->SetLocalIP(ips[address]);
        Peer->SetLocalPort(ports[port]);
        Feed(ChangeRequest(flag));
        ASSERT_EQ(Peer->Sent.size(), 1u);
        const TAnswer a = LastAnswer();
        // A set flag flips the index between 0 and 1. For example, the primary IP on the alternate
        // port with CHANGE-IP gives toAddress 1 and toPort 1.
        const int toAddress = (flag & cChangeIP) ? 1 - address : address;
        const int toPort = (flag & cChangePort) ? 1 - port : port;
        ExpectAddress(a.Get<TlynSTUN_Attribute>(stmaResponse_Origin), 1, ips[toAddress],
                      ports[toPort]);
        // OTHER-ADDRESS always flips both IP and port relative to where the request arrived,
        // whatever the flags.
        ExpectAddress(a.Get<TlynSTUN_Attribute>(stmaOther_Address), 1, ips[1 - address],
                      ports[1 - port]);
        EXPECT_EQ(a.Kinds, (Kinds{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaOther_Address,
                                  stmaSoftware}));
        // Every route goes back to the sender's port 32853, from the flipped binding.
        ExpectRoute(*this, ips[toAddress], ports[toPort], 32853);
      }
  EXPECT_TRUE(Exceptions.empty());
}

// ---- Exchanges over several datagrams --------------------------------------------------------

TEST_F(PipelineTest, LongTermExchange) {
  // Challenge first: the 401's nonce is needed for the authenticated request that follows.
  EnableLongTerm();

  Feed(BindingRequest());
  const std::string nonce = LastAnswer().Nonce();
  ASSERT_EQ(LastAnswer().ErrorCode(), 401);

  Feed(LongTermRequest(nonce));
  TAnswer answer = LastAnswer();
  EXPECT_EQ(answer.Type, cSuccess);
  EXPECT_EQ(answer.Kinds, (Kinds{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaSoftware,
                                 stmaMesssage_Integrity}));
  // One password lookup for the successful request. The unauthenticated challenge did not call the
  // event.
  EXPECT_EQ(AuthCalls, std::vector<std::string>{"alice|Velmora"});

  // The nonce serves again until it expires; nothing new is issued meanwhile.
  Feed(LongTermRequest(nonce));
  EXPECT_EQ(LastAnswer().Type, cSuccess);
  // Reusing a valid nonce adds none, so the store still holds the first one.
  EXPECT_EQ(Server.GetNonces()->Count(), 1);

  // Without integrity, a valid nonce gets a fresh challenge.
  Feed(BuildMessage([&](TlynSTUN_Message& m) { AddNonce(m, nonce); }));
  answer = LastAnswer();
  EXPECT_EQ(answer.ErrorCode(), 401);
  // A known nonce without MESSAGE-INTEGRITY still gets a new challenge carrying a different nonce.
  EXPECT_NE(answer.Nonce(), nonce);

  // Nonces compare case-sensitively.
  std::string lower = nonce;
  // Lowercasing changes the hex letters, so the nonce no longer matches and the request gets a
  // 401.
  for (char& ch : lower)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  Feed(LongTermRequest(lower));
  EXPECT_EQ(LastAnswer().ErrorCode(), 401);
  EXPECT_TRUE(Exceptions.empty());
}

TEST_F(PipelineTest, StaleNonce) {
  EnableLongTerm();
  // A lifetime of 0 makes nonces stale by the time they are presented.
  Auth()->LongTermCredentials()->SetStaleNonce(0);

  Feed(BindingRequest());
  const std::string first = LastAnswer().Nonce();

  Feed(LongTermRequest(first));
  const TAnswer stale = LastAnswer();
  // A stale nonce gets 438 with its own fresh nonce, in the same attribute order as a 401.
  EXPECT_EQ(stale.ErrorCode(), 438);
  EXPECT_EQ(stale.Reason(), "Stale Nonce");
  EXPECT_EQ(stale.Kinds, (Kinds{stmaNonce, stmaRealm, stmaError_Code, stmaSoftware}));
  EXPECT_NE(stale.Nonce(), first);

  // The stale nonce was forgotten: presented again, it is unknown.
  Feed(LongTermRequest(first));
  // The stale nonce was removed, so presenting it again is treated as unknown (401), not stale.
  EXPECT_EQ(LastAnswer().ErrorCode(), 401);

  // A changed lifetime applies to nonces issued afterwards.
  Auth()->LongTermCredentials()->SetStaleNonce(600);
  // The nonce in the last 401 was issued under lifetime 0 and is stale. The 438 then carries one
  // issued under 600, which succeeds at the next step.
  Feed(LongTermRequest(LastAnswer().Nonce()));
  EXPECT_EQ(LastAnswer().ErrorCode(), 438);
  Feed(LongTermRequest(LastAnswer().Nonce()));
  EXPECT_EQ(LastAnswer().Type, cSuccess);
}

TEST_F(PipelineTest, EveryChallengeIssuesOneNonce) {
  EnableLongTerm();
  for (int i = 0; i < 10; ++i)
    Feed(BindingRequest());
  // Ten unauthenticated requests store ten nonces and raise ten error events.
  EXPECT_EQ(Server.GetNonces()->Count(), 10);
  EXPECT_EQ(ErrorEvents, 10);
}

TEST_F(PipelineTest, FloodWithoutCredentialsStaysBounded) {
  EnableLongTerm();
  // The store is capped at 64. It must never exceed the cap while 2000 more challenges are issued,
  // and every request is still answered.
  Auth()->LongTermCredentials()->SetMaxNonces(64);
  Feed(BindingRequest());
  const std::string first = LastAnswer().Nonce();
  for (int i = 0; i < 2000; ++i) {
    Feed(BindingRequest());
    ASSERT_LE(Server.GetNonces()->Count(), 64);
  }
  EXPECT_EQ(static_cast<int>(Peer->Sent.size()), 2001);

  // The dropped nonce is unknown (401), not stale; a real exchange still goes through.
  Feed(LongTermRequest(first));
  const TAnswer challenge = LastAnswer();
  EXPECT_EQ(challenge.ErrorCode(), 401);
  // A nonce from a fresh challenge still leads to success after the flood.
  Feed(LongTermRequest(challenge.Nonce()));
  EXPECT_EQ(LastAnswer().Type, cSuccess);
}

TEST_F(PipelineTest, AnswersWithoutEventHandlers) {
  // A server with no handlers at all still answers: success for Binding, 400 for another method.
  TTestSTUNServer server;
  auto peer = TRecordingPeer::IPv4();
  server.OnUDPReadEvent(&server, peer.get(), BindingRequest());
  server.OnUDPReadEvent(&server, peer.get(), WithType(BindingRequest(), 0x0003));
  // With no peer nothing can be sent, and the call must not throw.
  server.OnUDPReadEvent(&server, nullptr, BindingRequest()); // no peer, nobody to answer
  ASSERT_EQ(peer->Sent.size(), 2u);
  EXPECT_EQ(ReadAnswer(peer->Sent[0]).Type, cSuccess);
  EXPECT_EQ(ReadAnswer(peer->Sent[1]).ErrorCode(), 400);
}

TEST_F(PipelineTest, GuardPassesOnlyTheSystemsExceptions) {
  // An exception that is not the library's own Exception type passes through the guard, and
  // OnSTUNException is not called.
  Server.OnSTUNRequestSuccess = [](TObject*, const TlynSTUN_Message*, TlynSTUN_Message*, bool&) {
    throw std::runtime_error("not ours");
  };
  EXPECT_THROW(Feed(BindingRequest()), std::runtime_error);
  EXPECT_TRUE(Exceptions.empty());

  // Without OnSTUNException the exception is swallowed.
  Server.OnSTUNException = nullptr;
  Server.OnSTUNRequestSuccess = [](TObject*, const TlynSTUN_Message*, TlynSTUN_Message*, bool&) {
    throw EInvalidOperation("ours");
  };
  EXPECT_NO_THROW(Feed(BindingRequest()));
  EXPECT_TRUE(Peer->Sent.empty());
}

TEST_F(PipelineTest, UDPExceptionsReachOnSTUNException) {
  // UDP exception events are forwarded to OnSTUNException, with or without a peer.
  const EIdException error("send failed");
  Server.OnUDPExceptionEvent(nullptr, Peer.get(), error);
  Server.OnUDPExceptionEvent(nullptr, nullptr, error);
  EXPECT_EQ(Exceptions, (std::vector<std::string>{"send failed", "send failed"}));
}

TEST_F(PipelineTest, RFC5769SamplesGetNoAnswerWithoutTheirKeys) {
  // Short-term sample: its MESSAGE-INTEGRITY lacks REALM and NONCE, so the reader cannot key it.
  // Long-term sample: the password event returns nothing for its user.
  struct Sample {
    // Each sample file with the class it should get (0 means no answer) and the exception message
    // it should raise.
    const char* File;
    uint16_t Answer;
    const char* Exception;
  } samples[] = {{"rfc5769-2.1-request.bin", cError, "Invalid Message Integrity"},
                 {"rfc5769-2.4-long-term-request.bin", 0, "Invalid Message Integrity"}};
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.File);
    Peer->Sent.clear();
    Exceptions.clear();
    // LYN_VECTORS_DIR points to the directory holding the sample request files.
    std::FILE* f = std::fopen((std::string(LYN_VECTORS_DIR) + "/" + s.File).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Reads at most 2048 bytes, then shrinks the buffer to the bytes actually read.
    TlynBytes bytes(2048);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
    Feed(bytes);
    EXPECT_EQ(Exceptions, std::vector<std::string>{s.Exception});
    if (s.Answer == 0) {
      EXPECT_TRUE(Peer->Sent.empty());
    } else {
      ASSERT_EQ(Peer->Sent.size(), 1u);
      // The short-term sample is answered with a 400, the same as IntegrityWithoutRealmOrNonce.
      EXPECT_EQ(ReadAnswer(Peer->Sent[0]).ErrorCode(), 400);
    }
  }
}

TEST_F(PipelineTest, RFC5769LongTermSampleWithItsPassword) {
  // The password is given only for the sample's user name, written here as escaped bytes, together
  // with its realm.
  Server.OnSTUNRequestAuthorization = [](TObject*, const TlynSTUN_Message*,
                                         const std::string& aUsername, const std::string& aRealm,
                                         std::string& Password) {
    if (aUsername == "\xE3\x83\x9E\xE3\x83\x88\xE3\x83\xAA\xE3\x83\x83\xE3\x82\xAF\xE3\x82\xB9" &&
        aRealm == "example.org")
      Password = "TheMatrIX";
  };
  std::FILE* f = std::fopen(
      (std::string(LYN_VECTORS_DIR) + "/rfc5769-2.4-long-term-request.bin").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  TlynBytes bytes(2048);
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
  std::fclose(f);
  Feed(bytes);
  ASSERT_EQ(Peer->Sent.size(), 1u) << (Exceptions.empty() ? "" : Exceptions.front());
  const TAnswer answer = LastAnswer();
  EXPECT_EQ(answer.Type, cSuccess);
  // The transaction id stored in the sample file, which the success answer must echo.
  const TlynBytes id = {0x78, 0xAD, 0x34, 0x33, 0xC6, 0xAD, 0x72, 0xC0, 0x29, 0xDA, 0x41, 0x2E};
  EXPECT_EQ(answer.TransactionId, id);
}

// Sources no answer can reach are forged: nothing is sent to them, and they are counted apart.
TEST(ImpossibleSourceTest, NoAnswerAndCountedAsSource) {
  // Each case is a sender address and port, with whether an answer may be sent to it. Mapped
  // addresses carry an IPv4 address inside IPv6.
  const struct {
    const char* Name;
    TlynBytes Address;
    int32_t Port;
    bool Answered;
  } cases[] = {
      {"ordinary IPv4", {192, 0, 2, 1}, 32853, true},
      {"port 0", {192, 0, 2, 1}, 0, false},
      {"unspecified IPv4", {0, 0, 0, 0}, 32853, false},
      {"this network", {0, 1, 2, 3}, 32853, false},
      {"multicast IPv4", {224, 0, 0, 1}, 32853, false},
      {"broadcast", {255, 255, 255, 255}, 32853, false},
      {"ordinary IPv6", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 32853, true},
      {"unspecified IPv6", TlynBytes(16, 0), 32853, false},
      {"multicast IPv6", {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 32853, false},
      {"mapped broadcast",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 255, 255, 255, 255},
       32853,
       false},
      {"mapped IPv4", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, 32853, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    for (bool plain : {true, false}) {
      // A new server for each pass, so the counters below start at zero.
      TTestSTUNServer server;
      // With FINGERPRINT ordered the answer takes the full road instead of the plain one.
      server.STUNOptions()->SetFingerprint(!plain);
      auto peer = c.Address.size() == 4 ? TRecordingPeer::IPv4() : TRecordingPeer::IPv6();
      peer->SetPort(c.Port);
      // Keeps the raw address bytes for the sender and a loopback local address of the same
      // family.
      peer->KeepAddressBytes(c.Address, c.Address.size() == 4 ? TlynBytes{127, 0, 0, 1}
                                                              : TlynBytes{0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                          0, 0, 0, 0, 0, 0, 1});
      server.OnUDPReadEvent(&server, peer.get(), BuildMessage());
      EXPECT_EQ(peer->Sent.size(), c.Answered ? 1u : 0u);
      const TlynSTUNServerCounters counters = server.Counters();
      // Unanswerable senders are counted under sdrSource and never under the first Answers
      // counter, whether FINGERPRINT is on or off.
      EXPECT_EQ(counters.Dropped[sdrSource], c.Answered ? 0u : 1u);
      EXPECT_EQ(counters.Answers[0], c.Answered ? 1u : 0u);
    }
  }
}

} // namespace
} // namespace lyn::test
