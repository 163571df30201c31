/*
 * Tests how TlynSTUN_Message reads a datagram and writes one. Reading fills a header and an
 * attribute list, skipping unknown codes, stopping or raising at bounds, and keeping what was read
 * before a fault. Reading also reaches integrity verdicts by asking the application for a key or a
 * password through two events. Writing appends the credential attributes, the integrity attributes
 * and FINGERPRINT as ordered. TEventLog stands in for the application: it answers those events
 * with fixed values and records what it was asked. WriteRequest builds the credentialed requests
 * that the round-trip tests read back, and the last test moves messages between threads while they
 * are made, written, read and freed.
 */
#include "stun_test_util.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace lyn;
using namespace lyn::test;

namespace {

// Sample 2.1 verifies when this text is given as the raw key through the key event. The same text
// given through the password event gives InvalidRequest, since that request has no REALM or NONCE.
const std::string cShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz"; // RFC 5769 samples 2.1-2.3

// Records the integrity events and answers them with fixed values.
struct TEventLog {
  int KeyCalls = 0;
  int PasswordCalls = 0;
  std::string TransactionId, Username, Realm;

  // Each call replaces m's key handler. The lambda captures this, so the log must outlive every
  // Read on m. The transaction ID arrives as its raw twelve bytes in a string, as the sample test
  // checks with BytesToRawString(cTid).
  void AnswerKey(TlynSTUN_Message& m, const TlynBytes& aKey) {
    m.OnRequestMessageIntegrityKey = [this, aKey](TObject*, const std::string& aTid,
                                                  TlynBytes& Key) {
      ++KeyCalls;
      TransactionId = aTid;
      Key = aKey;
    };
  }
  // Used for the password route, which receives the username and realm. The SHA-256 test shows the
  // realm can arrive empty even when the message carries REALM.
  void AnswerPassword(TlynSTUN_Message& m, const std::string& aPassword) {
    m.OnRequestMessageIntegrityPassword = [this, aPassword](TObject*, const std::string& aUser,
                                                            const std::string& aRealm,
                                                            std::string& Password) {
      ++PasswordCalls;
      Username = aUser;
      Realm = aRealm;
      Password = aPassword;
    };
  }
};

// A composed request written with the given credentials (and always a FINGERPRINT).
TlynBytes WriteRequest(TlynStunCredentials aCredentials, const std::string& aPassword) {
  TlynSTUN_Message m;
  m.Header()->SetMessageType_Class(stmcRequest);
  m.Header()->SetMessageType_Method(stmmBinding);
  m.Header()->SetMagicCookie(cSTUN_MagicCookie);
  m.Header()->SetTransactionId(cTid);
  m.Attributes()->Add(std::make_unique<TlynSTUN_Attribute_SOFTWARE>())->SetSoftware("client");
  // The credential kind decides what Write appends. The round-trip tests show long-term adds
  // USERNAME, REALM, NONCE and MESSAGE-INTEGRITY, while short-term adds USERNAME and both
  // integrity attributes but no REALM or NONCE.
  m.SetCredentials(aCredentials);
  m.SetUsername("user");
  m.SetRealm("realm.example");
  m.SetNonce("nonce-1");
  m.SetPassword(aPassword);
  // Ordering a valid fingerprint makes Write compute FINGERPRINT, append it last, and fill the
  // header length itself.
  m.SetFingerprint(stfsFingerprintValid);
  return m.Write();
}

} // namespace

// ---- Header and type words -------------------------------------------------------------------

TEST(STUNMessage, TypeWordsTable) {
  // Class bits sit between the method bits: the method's low four bits stay, bits 4-6 move up one,
  // bit 7 moves up two, and the class adds 0x0010 and/or 0x0100. Example: indication with method
  // 0xFF gives 0x00F + 0x0E0 + 0x200 + 0x010 = 0x02FF.
  struct {
    TlynStunMessageClass Class;
    TlynStunMessageMethod Method;
    uint16_t Word;
  } cases[] = {
      {stmcRequest, stmmBinding, 0x0001},
      {stmcIndication, stmmBinding, 0x0011},
      {stmcResponseSuccess, stmmBinding, 0x0101},
      {stmcResponseError, stmmBinding, 0x0111},
      {stmcRequest, stmmUnknown, 0x0000},
      {stmcResponseError, static_cast<TlynStunMessageMethod>(0x0B), 0x011B},
      {stmcIndication, static_cast<TlynStunMessageMethod>(0xFF), 0x02FF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Word);
    EXPECT_EQ(GetMessageType(c.Class, c.Method), c.Word);
    EXPECT_EQ(GetMessageClass(c.Word), c.Class);
    EXPECT_EQ(GetMessageMethod(c.Word), c.Method);
    // The header's own writer must put the same word at bytes 0-1 as GetMessageType returns.
    TlynSTUN_Header h;
    h.SetMessageType_Class(c.Class);
    h.SetMessageType_Method(c.Method);
    const TlynBytes bytes = h.Write();
    EXPECT_EQ(BytesToWord(bytes, 0), c.Word);
  }
  EXPECT_EQ(GetMessageMethod(0x0003), 3); // a method no TlynStunMessageMethod names
  EXPECT_EQ(GetMessageClass(0x0111), stmcResponseError);
  EXPECT_EQ(GetMessageMethod(0x0111), stmmBinding);
  // Methods above 0xFF keep only their low 8 bits: method 0x101 reads as Binding.
  EXPECT_EQ(GetMessageMethod(0x0401), stmmBinding);
}

TEST(STUNMessage, HeaderNeedsTwentyBytes) {
  const TlynBytes full = Msg(0x0001, {}, 0);
  TlynSTUN_Message m;
  try {
    // Nineteen bytes is one short of the fixed header. The text is checked exactly because Decode
    // must report the same words (see DecodeReturnsWhatReadRaises).
    m.Read(TlynByteView(full).first(19));
    // Reached only if Read returned without raising.
    FAIL();
  } catch (const ElynSTUNException& E) {
    EXPECT_EQ(E.Message(), "Invalid Header Format");
  }
  // Type, length and cookie are taken before the size check.
  EXPECT_EQ(m.Header()->MessageType(), 0x0001);
  EXPECT_EQ(m.Attributes()->Count(), 0);

  TlynSTUN_Message ok;
  ok.Read(full);
  EXPECT_EQ(ok.Header()->MagicCookie(), 0u); // RFC 3489 style reads like any other
  EXPECT_EQ(ok.Header()->TransactionId(), cTid);
  EXPECT_EQ(ok.Attributes()->Count(), 0);
  // With no FINGERPRINT and no integrity attribute, both verdicts stay at None rather than
  // Invalid.
  EXPECT_EQ(ok.Fingerprint(), stfsNone);
  EXPECT_EQ(ok.MessageIntegrity(), stisNone);
}

// TransactionIdString treats the ID as a C string and stops at the first zero byte. An all-zero ID
// gives "", and 0x41 0x42 0x00 gives "AB". With no zero byte, all twelve bytes are kept, non-ASCII
// ones included.
TEST(STUNMessage, TransactionIdStringStopsAtZero) {
  TlynSTUN_Header h;
  EXPECT_EQ(h.TransactionId(), TlynBytes(12, 0));
  EXPECT_EQ(h.TransactionIdString(), "");
  h.SetTransactionId(TlynBytes{0x41, 0x42, 0x00, 0x43, 1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(h.TransactionIdString(), "AB");
  h.SetTransactionId(TlynBytes(12, 0xFF));
  EXPECT_EQ(h.TransactionIdString(), std::string(12, '\xFF'));
}

// SetTransactionId takes eleven bytes without complaint; the twelve-byte rule is enforced only
// when Write serializes the header.
TEST(STUNMessage, HeaderRefusesATransactionIdOfAnotherSize) {
  TlynSTUN_Header h;
  h.SetTransactionId(TlynBytes(11, 1));
  EXPECT_THROW(h.Write(), ElynSTUNException);
}

// ---- Read walk -------------------------------------------------------------------------------

TEST(STUNMessage, UnknownAttributesAreSkipped) {
  // Codes 0x0024 and 0x7FFF have no attribute class, so Kinds lists no entry for them. The
  // SOFTWARE after them is still found intact, so the walk stepped over each unknown code by its
  // announced length.
  TlynSTUN_Message m;
  m.Read(Msg(0x0001, {Attr(0x0024, TlynBytes(8, 0xEE)), Attr(0x7FFF, Text("abc")),
                      Attr(0x8022, Text("after unknown"))}));
  EXPECT_EQ(Kinds(m), std::vector<TlynStunMessageAttribute>{stmaSoftware});
  EXPECT_EQ(m.Attributes()->GetAttributeAs<TlynSTUN_Attribute_SOFTWARE>(stmaSoftware)->Software(),
            "after unknown");
}

// After MESSAGE-INTEGRITY the walk keeps only FINGERPRINT: the SOFTWARE and the second 0x0008
// leave no entry. The fingerprint still verifies although WithFingerprint covered the dropped
// bytes, so its CRC runs over everything before it.
TEST(STUNMessage, AttributesAfterMessageIntegrityAreDropped) {
  TlynSTUN_Message m;
  m.Read(WithFingerprint(
      Msg(0x0001, {Attr(0x0006, Text("u")), Attr(0x0008, TlynBytes(20, 1)),
                   Attr(0x8022, Text("dropped")), Attr(0x0008, TlynBytes(20, 2))})));
  EXPECT_EQ(Kinds(m), (std::vector<TlynStunMessageAttribute>{stmaUsername, stmaMesssage_Integrity,
                                                             stmaFingerprint}));
  EXPECT_EQ(m.Fingerprint(), stfsFingerprintValid);
}

// Unlike 0x0008, code 0x001C does not end the walk, so the later SOFTWARE is kept. With no
// USERNAME and no handler set, the verdict is InvalidRequest rather than Invalid.
TEST(STUNMessage, MessageIntegritySha256AloneDoesNotStopTheWalk) {
  TlynSTUN_Message m;
  m.Read(Msg(0x0001, {Attr(0x001C, TlynBytes(32, 1)), Attr(0x8022, Text("kept"))}));
  EXPECT_EQ(Kinds(m),
            (std::vector<TlynStunMessageAttribute>{stmaMesssage_Integrity_SHA256, stmaSoftware}));
  EXPECT_EQ(m.MessageIntegrity(), stisMessageIntegrityInvalidRequest); // no USERNAME
}

TEST(STUNMessage, FingerprintDetectsAnyChangedHeaderByte) {
  const TlynBytes good = WithFingerprint(Msg(0x0001, {}));
  // 28 bytes is the 20-byte header plus the 8-byte FINGERPRINT frame, whose type and length sit at
  // offsets 20-23.
  ASSERT_EQ(good.size(), 28u);
  TlynSTUN_Message m;
  m.Read(good);
  EXPECT_EQ(m.Fingerprint(), stfsFingerprintValid);
  // Every header byte and every byte of the FINGERPRINT value (its type and length would
  // make it another attribute).
  for (size_t i :
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 24, 25, 26, 27}) {
    TlynBytes bad = good;
    // Each pass flips one low bit, which CRC-32 always detects. This includes the length word at
    // bytes 2-3 and the cookie at bytes 4-7.
    bad[i] ^= 0x01;
    TlynSTUN_Message r;
    r.Read(bad);
    EXPECT_EQ(r.Fingerprint(), stfsFingerprintInvalid) << "byte " << i;
  }
}

// ---- Bounds ----------------------------------------------------------------------------------

TEST(STUNMessage, TruncatedAttributesRaiseAndKeepWhatWasRead) {
  // Each tail follows a complete SOFTWARE attribute, so after the throw the list must hold exactly
  // that one kind.
  const TlynBytes software = Attr(0x8022, Text("ok"));
  struct {
    const char* Name;
    TlynBytes Tail;
  } cases[] = {
      {"value runs past the end", {0x00, 0x06, 0x00, 0x20, 'a', 'b'}},
      {"unknown code runs past the end", {0x7F, 0x00, 0x01, 0x00, 0}},
      {"frame of two bytes", {0x00, 0x06}},
      {"frame of three bytes", {0x80, 0x28, 0x00}},
      {"integrity value cut short", {0x00, 0x08, 0x00, 0x14, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TlynBytes datagram = Msg(0x0001, {software});
    // The tail is appended after Msg has built the header, so the length field does not count it.
    // The walk still reaches the tail, so it is bounded by the datagram's size.
    AppendBytes(datagram, c.Tail);
    TlynSTUN_Message m;
    EXPECT_THROW(m.Read(datagram), ElynSTUNException);
    EXPECT_EQ(Kinds(m), std::vector<TlynStunMessageAttribute>{stmaSoftware});
  }
  // A single trailing byte is not an attribute.
  TlynBytes oneMore = Msg(0x0001, {software});
  // A type and a length take four bytes. One stray byte ends the walk quietly, while two or three
  // bytes raise, as the cases above show.
  oneMore.push_back(0);
  TlynSTUN_Message m;
  EXPECT_NO_THROW(m.Read(oneMore));
}

TEST(STUNMessage, AddressValueTooShortForItsFamilyRaises) {
  // Each value is short for the family it names. Family 1 comes with three or six bytes where an
  // IPv4 value needs eight. Family 2 comes with twelve bytes where IPv6 needs twenty.
  for (const TlynBytes& value : {TlynBytes{0, 1, 0}, TlynBytes{0, 1, 0x12, 0x34, 192, 0},
                                 TlynBytes{0, 2, 0x12, 0x34, 1, 2, 3, 4, 5, 6, 7, 8}}) {
    // All three address codes get the same length check.
    for (uint16_t code : {0x0001, 0x0020, 0x802B}) {
      TlynSTUN_Message m;
      EXPECT_THROW(m.Read(Msg(0x0101, {Attr(code, value)})), ElynSTUNException) << code;
    }
  }
}

// Decode, which the server reads with, returns as a value what Read raises: the same verdict
// and the same text, and keeps the attributes read before the fault as Read does.
TEST(STUNMessage, DecodeReturnsWhatReadRaises) {
  // Four text bytes need no padding, so the second attribute starts at offset 20 + 8 = 28, the
  // offset both error texts name.
  const TlynBytes software = Attr(0x8022, {'a', 'b', 'c', 'd'});
  struct {
    const char* Name;
    TlynBytes Datagram;
    std::string Text; // empty: reads
  } cases[] = {
      {"header cut short", TlynBytes(19, 0), "Invalid Header Format"},
      {"value runs past the end",
       [&] {
         TlynBytes d = Msg(0x0001, {software});
         AppendBytes(d, TlynBytes{0x00, 0x06, 0x00, 0x20, 'a', 'b'});
         return d;
       }(),
       "STUN attribute 0x0006 at offset 28 runs past the end of the message"},
      {"IPv6 address value too short",
       Msg(0x0101, {software, Attr(0x0020, {0, 2, 0x12, 0x34, 1, 2, 3, 4})}),
       "STUN attribute 0x0020 at offset 28 is too short for its value (8 bytes)"},
      {"well formed", Msg(0x0001, {software}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TlynSTUN_Message decoded;
    const TlynSTUN_ReadStatus status = decoded.Decode(c.Datagram);
    EXPECT_EQ(status.Ok(), c.Text.empty());
    EXPECT_EQ(status.Message(), c.Text);
    TlynSTUN_Message read;
    // Stays empty if Read does not raise, so the well-formed case expects "" from both routes.
    std::string raised;
    try {
      read.Read(c.Datagram);
    } catch (const ElynSTUNException& E) {
      raised = E.Message();
    }
    EXPECT_EQ(raised, c.Text);
    EXPECT_EQ(Kinds(decoded), Kinds(read));
  }
}

// An address value longer than its family needs: the next attribute still starts after the
// announced value, not where the address ended.
TEST(STUNMessage, NextAttributeFollowsTheAnnouncedLength) {
  TlynSTUN_Message m;
  m.Read(Msg(0x0101, {Attr(0x0001, {0, 1, 0, 80, 10, 0, 0, 1, 0x80, 0x22, 0, 0}),
                      Attr(0x8022, Text("next"))}));
  EXPECT_EQ(Kinds(m), (std::vector<TlynStunMessageAttribute>{stmaMapped_Address, stmaSoftware}));
  EXPECT_EQ(m.Attributes()->GetAttribute(stmaMapped_Address)->Address(), "10.0.0.1");
}

TEST(STUNMessage, ShortIntegrityValueIsInvalidNotACrash) {
  for (uint16_t code : {0x0008, 0x001C}) {
    TlynSTUN_Message m;
    TEventLog log;
    log.AnswerKey(m, Text("key"));
    // Sixteen bytes is less than the 20-byte SHA-1 or 32-byte SHA-256 HMAC. The key is still asked
    // for once, and the result is an Invalid verdict, not an exception.
    m.Read(Msg(0x0001, {Attr(code, TlynBytes(16, 0))}));
    EXPECT_EQ(m.MessageIntegrity(), stisMessageIntegrityInvalid) << code;
    EXPECT_EQ(log.KeyCalls, 1);
  }
}

// ---- Integrity verdicts and events -----------------------------------------------------------

TEST(STUNMessage, MessageIntegrityWithoutRealmIsAnInvalidRequest) {
  TlynSTUN_Message m;
  TEventLog log;
  log.AnswerPassword(m, "pw");
  // Without REALM the password route is refused outright: the verdict is InvalidRequest and the
  // password event is never called.
  m.Read(WithFingerprint(Msg(0x0001, {Attr(0x0006, Text("user")), Attr(0x0015, Text("n")),
                                      Attr(0x0008, TlynBytes(20, 0))})));
  EXPECT_EQ(m.MessageIntegrity(), stisMessageIntegrityInvalidRequest);
  EXPECT_EQ(log.PasswordCalls, 0);

  // The same log serves both messages, so PasswordCalls staying 0 covers both reads. The second
  // message has REALM but no NONCE and is refused the same way.
  TlynSTUN_Message noNonce;
  log.AnswerPassword(noNonce, "pw");
  noNonce.Read(Msg(0x0001, {Attr(0x0006, Text("user")), Attr(0x0014, Text("r")),
                            Attr(0x0008, TlynBytes(20, 0))}));
  EXPECT_EQ(noNonce.MessageIntegrity(), stisMessageIntegrityInvalidRequest);
  EXPECT_EQ(log.PasswordCalls, 0);
}

TEST(STUNMessage, Sha256AsksForThePasswordWithAnEmptyRealm) {
  // A correct MESSAGE-INTEGRITY-SHA256 keyed with the password itself.
  TlynBytes body = Msg(0x0001, {Attr(0x0006, Text("user")), Attr(0x0014, Text("ignored"))});
  // Before the HMAC, the length field is set as if the message ended with the 36-byte SHA-256
  // attribute (4-byte frame plus 32-byte value). That is the length the codec puts in when it
  // checks.
  PutWord(body, 2, static_cast<uint16_t>(body.size() - 20 + 36));
  // Keyed with the password bytes themselves, so REALM plays no part in the MAC, and the event is
  // asked with an empty realm although REALM is present.
  TlynBytes value = GetHMACSHA256(body, Text("secret"));
  AppendBytes(body, Attr(0x001C, value));
  const TlynBytes datagram = WithFingerprint(body);

  TlynSTUN_Message m;
  TEventLog log;
  log.AnswerPassword(m, "secret");
  m.Read(datagram);
  EXPECT_EQ(log.PasswordCalls, 1);
  EXPECT_EQ(log.Username, "user");
  EXPECT_EQ(log.Realm, "");
  EXPECT_EQ(m.MessageIntegrity(), stisMessageIntegrityValid);
  EXPECT_EQ(m.MessageIntegritySHA256(), stisNone); // never set by the codec
  EXPECT_EQ(m.Fingerprint(), stfsFingerprintValid);
}

TEST(STUNMessage, KeyEventNeedsNoUsernameAndAnEmptyKeyNeverVerifies) {
  // MESSAGE-INTEGRITY keyed with "k", no USERNAME in the message.
  TlynBytes body = Msg(0x0001, {Attr(0x8022, Text("sw"))});
  // 24 is the 4-byte frame plus the 20-byte HMAC-SHA1 value.
  PutWord(body, 2, static_cast<uint16_t>(body.size() - 20 + 24));
  AppendBytes(body, Attr(0x0008, GetHMACSHA1(body, Text("k"))));

  TlynSTUN_Message m;
  TEventLog log;
  log.AnswerKey(m, Text("k"));
  // Both handlers are set, but with no USERNAME only the key event is asked.
  log.AnswerPassword(m, "unused");
  m.Read(body);
  EXPECT_EQ(m.MessageIntegrity(), stisMessageIntegrityValid);
  EXPECT_EQ(log.KeyCalls, 1);
  EXPECT_EQ(log.PasswordCalls, 0);

  TlynSTUN_Message empty;
  // The same log rebinds only this message's handler. An empty key answer gives Invalid.
  log.AnswerKey(empty, {});
  empty.Read(body);
  EXPECT_EQ(empty.MessageIntegrity(), stisMessageIntegrityInvalid);
  SetForceBuiltInSHA256(true); // nor through the built-in route, which would take "" as it is
  TlynBytes sha = Msg(0x0001, {});
  // 36 is the 4-byte frame plus the 32-byte value. This MAC really is computed with an empty key,
  // so Invalid here can only come from refusing the empty key.
  PutWord(sha, 2, 36);
  uint8_t mac[32];
  ComputeHMACSHA256({}, {TlynByteView(sha)}, mac);
  AppendBytes(sha, Attr(0x001C, TlynBytes(mac, mac + 32)));
  TlynSTUN_Message forced;
  log.AnswerKey(forced, {});
  forced.Read(sha);
  // The forced built-in route would stay on for the tests that follow unless switched back.
  SetForceBuiltInSHA256(false);
  EXPECT_EQ(forced.MessageIntegrity(), stisMessageIntegrityInvalid);
}

// The HMAC covers the bytes before the integrity attribute with the length field rewritten, so
// the received length field itself does not matter to the integrity verdict.
TEST(STUNMessage, IntegrityIgnoresTheReceivedLengthField) {
  TlynBytes datagram = LoadVector("rfc5769-2.1-request.bin");
  PutWord(datagram, 2, 0x0F00);
  TlynSTUN_Message m;
  TEventLog log;
  log.AnswerKey(m, Text(cShortTermPassword));
  m.Read(datagram);
  EXPECT_EQ(m.MessageIntegrity(), stisMessageIntegrityValid);
  // FINGERPRINT covers the received header bytes, length field included, so it fails while
  // integrity passes.
  EXPECT_EQ(m.Fingerprint(), stfsFingerprintInvalid);
}

// ---- RFC 5769 samples ------------------------------------------------------------------------

TEST(STUNMessage, Rfc5769Sample21RequestVerifiesWithTheKeyEvent) {
  TlynSTUN_Message m;
  TEventLog log;
  // Short-term: the raw password is the HMAC key, so the key event alone suffices.
  log.AnswerKey(m, Text(cShortTermPassword));
  m.Read(LoadVector("rfc5769-2.1-request.bin"));
  EXPECT_EQ(m.Fingerprint(), stfsFingerprintValid);
  EXPECT_EQ(m.MessageIntegrity(), stisMessageIntegrityValid);
  EXPECT_EQ(log.KeyCalls, 1);
  EXPECT_EQ(log.TransactionId, BytesToRawString(cTid));
  EXPECT_EQ(GetMessageClass(m.Header()->MessageType()), stmcRequest);
  EXPECT_EQ(GetMessageMethod(m.Header()->MessageType()), stmmBinding);
  // PRIORITY and ICE-CONTROLLED are not in the table.
  EXPECT_EQ(Kinds(m), (std::vector<TlynStunMessageAttribute>{
                          stmaSoftware, stmaUsername, stmaMesssage_Integrity, stmaFingerprint}));
  EXPECT_EQ(m.Attributes()->GetAttributeAs<TlynSTUN_Attribute_USERNAME>(stmaUsername)->Username(),
            "evtj:h6vY");
  EXPECT_EQ(m.Attributes()->GetAttributeAs<TlynSTUN_Attribute_SOFTWARE>(stmaSoftware)->Software(),
            "STUN test client");

  // A wrong key is a verdict, not an error.
  TlynSTUN_Message wrong;
  // AnswerKey rebinds only wrong's handler; log's counters keep counting across messages.
  log.AnswerKey(wrong, Text("wrong"));
  wrong.Read(LoadVector("rfc5769-2.1-request.bin"));
  EXPECT_EQ(wrong.MessageIntegrity(), stisMessageIntegrityInvalid);
  // Through the password event a short-term request lacks REALM and NONCE.
  TlynSTUN_Message viaPassword;
  log.AnswerPassword(viaPassword, cShortTermPassword);
  viaPassword.Read(LoadVector("rfc5769-2.1-request.bin"));
  EXPECT_EQ(viaPassword.MessageIntegrity(), stisMessageIntegrityInvalidRequest);
}

TEST(STUNMessage, Rfc5769Sample22And23ResponsesDecodeTheirAddresses) {
  struct {
    const char* File;
    uint16_t Family;
    const char* Address;
  } cases[] = {
      {"rfc5769-2.2-ipv4-response.bin", 1, "192.0.2.1"},
      {"rfc5769-2.3-ipv6-response.bin", 2, "2001:DB8:1234:5678:11:2233:4455:6677"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    TlynSTUN_Message m;
    TEventLog log;
    log.AnswerKey(m, Text(cShortTermPassword));
    m.Read(LoadVector(c.File));
    EXPECT_EQ(m.Fingerprint(), stfsFingerprintValid);
    EXPECT_EQ(m.MessageIntegrity(), stisMessageIntegrityValid);
    EXPECT_EQ(GetMessageClass(m.Header()->MessageType()), stmcResponseSuccess);
    const TlynSTUN_Attribute* x = m.Attributes()->GetAttribute(stmaXOR_Mapped_Address);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->Family(), c.Family);
    // Both samples carry port 32853. The attribute undoes the XOR with the cookie, and for IPv6
    // also with the transaction ID.
    EXPECT_EQ(x->Port(), 32853);
    // Address texts are upper-case hex groups with leading zeros dropped, e.g. 0011 becomes 11,
    // and no :: shortening.
    EXPECT_EQ(x->Address(), c.Address);
    EXPECT_EQ(m.Attributes()->GetAttributeAs<TlynSTUN_Attribute_SOFTWARE>(stmaSoftware)->Software(),
              "test vector");
  }
}

TEST(STUNMessage, Rfc5769Sample24LongTermVerifiesWithoutFingerprint) {
  TlynSTUN_Message m;
  TEventLog log;
  // Long-term route: the username and realm are taken from the message and passed to the event,
  // which answers with the password.
  log.AnswerPassword(m, "TheMatrIX");
  m.Read(LoadVector("rfc5769-2.4-long-term-request.bin"));
  EXPECT_EQ(m.MessageIntegrity(), stisMessageIntegrityValid);
  EXPECT_EQ(m.Fingerprint(), stfsNone);
  EXPECT_EQ(log.PasswordCalls, 1);
  EXPECT_EQ(log.Username,
            "\xE3\x83\x9E\xE3\x83\x88\xE3\x83\xAA\xE3\x83\x83\xE3\x82\xAF\xE3\x82\xB9");
  EXPECT_EQ(log.Realm, "example.org");
  EXPECT_EQ(m.Attributes()->GetAttributeAs<TlynSTUN_Attribute_NONCE>(stmaNonce)->Nonce(),
            "f//499k954d6OL34oL9FSTvy64sA");

  TlynSTUN_Message wrong;
  // A password differing only in letter case gives Invalid.
  log.AnswerPassword(wrong, "thematrix");
  wrong.Read(LoadVector("rfc5769-2.4-long-term-request.bin"));
  EXPECT_EQ(wrong.MessageIntegrity(), stisMessageIntegrityInvalid);
}

// ---- Writing ---------------------------------------------------------------------------------

TEST(STUNMessage, WriteWithoutFingerprintOrderAddsNothing) {
  TlynSTUN_Message m;
  m.Header()->SetMessageType_Class(stmcResponseSuccess);
  m.Header()->SetMessageType_Method(stmmBinding);
  m.Header()->SetMessageLength(1234); // goes out as set
  m.Attributes()->Add(std::make_unique<TlynSTUN_Attribute_SOFTWARE>())->SetSoftware("x");
  m.SetCredentials(stauLongTermCredential);
  const TlynBytes bytes = m.Write();
  // 28 bytes is the header plus one SOFTWARE frame ("x" padded to four bytes). Write appends
  // neither FINGERPRINT nor, despite long-term credentials, USERNAME, REALM, NONCE or integrity,
  // since no FINGERPRINT was ordered.
  EXPECT_EQ(bytes.size(), 28u);
  EXPECT_EQ(BytesToWord(bytes, 0), 0x0101);
  // The length field is not corrected without a FINGERPRINT order. BuildMessage in the server
  // helpers sets it from FramesLength for that reason.
  EXPECT_EQ(BytesToWord(bytes, 2), 1234);
  EXPECT_EQ(m.Attributes()->Count(), 1);
}

TEST(STUNMessage, WrittenFingerprintIsLastAndVerifies) {
  TlynSTUN_Message m;
  m.Header()->SetMessageType_Class(stmcResponseError);
  m.Header()->SetMessageType_Method(stmmBinding);
  m.Header()->SetMagicCookie(cSTUN_MagicCookie);
  m.Header()->SetTransactionId(cTid);
  auto* e = m.Attributes()->Add(std::make_unique<TlynSTUN_Attribute_ERROR_CODE>());
  e->SetCode(400);
  e->SetReason("Invalid Request");
  m.SetFingerprint(stfsFingerprintValid);
  const TlynBytes bytes = m.Write();
  EXPECT_EQ(BytesToWord(bytes, 0), 0x0111);
  // With FINGERPRINT ordered, Write fills the length field itself: total size minus the 20-byte
  // header.
  EXPECT_EQ(BytesToWord(bytes, 2), bytes.size() - 20);
  // FINGERPRINT is added to the message's own attribute list, not only to the written bytes.
  EXPECT_EQ(Kinds(m), (std::vector<TlynStunMessageAttribute>{stmaError_Code, stmaFingerprint}));
  // Identical to a FINGERPRINT computed independently over the same bytes.
  EXPECT_EQ(bytes, WithFingerprint(TlynBytes(bytes.begin(), bytes.end() - 8)));

  TlynSTUN_Message r;
  r.Read(bytes);
  EXPECT_EQ(r.Fingerprint(), stfsFingerprintValid);
  EXPECT_EQ(r.Attributes()->GetAttributeAs<TlynSTUN_Attribute_ERROR_CODE>(stmaError_Code)->Code(),
            400);
}

TEST(STUNMessage, LongTermRoundTrip) {
  const TlynBytes bytes = WriteRequest(stauLongTermCredential, "pass");
  TlynSTUN_Message r;
  TEventLog log;
  log.AnswerPassword(r, "pass");
  r.Read(bytes);
  EXPECT_EQ(Kinds(r),
            (std::vector<TlynStunMessageAttribute>{stmaSoftware, stmaUsername, stmaRealm, stmaNonce,
                                                   stmaMesssage_Integrity, stmaFingerprint}));
  EXPECT_EQ(r.MessageIntegrity(), stisMessageIntegrityValid);
  EXPECT_EQ(r.Fingerprint(), stfsFingerprintValid);
  EXPECT_EQ(log.Username, "user");
  EXPECT_EQ(log.Realm, "realm.example");

  TlynSTUN_Message wrong;
  log.AnswerPassword(wrong, "Pass");
  wrong.Read(bytes);
  EXPECT_EQ(wrong.MessageIntegrity(), stisMessageIntegrityInvalid);

  // Without its FINGERPRINT the request still verifies (the range ends at the integrity).
  TlynSTUN_Message cut;
  log.AnswerPassword(cut, "pass");
  // Cutting the last eight bytes removes FINGERPRINT. The header length still counts it, which the
  // integrity check ignores because it rewrites the length.
  cut.Read(TlynByteView(bytes).first(bytes.size() - 8));
  EXPECT_EQ(cut.MessageIntegrity(), stisMessageIntegrityValid);
  EXPECT_EQ(cut.Fingerprint(), stfsNone);
}

TEST(STUNMessage, ShortTermRoundTrip) {
  const TlynBytes bytes = WriteRequest(stauShortTermCredential, "pass");
  TlynSTUN_Message r;
  TEventLog log;
  log.AnswerPassword(r, "pass");
  r.Read(bytes);
  EXPECT_EQ(Kinds(r), (std::vector<TlynStunMessageAttribute>{
                          stmaSoftware, stmaUsername, stmaMesssage_Integrity,
                          stmaMesssage_Integrity_SHA256, stmaFingerprint}));
  // MESSAGE-INTEGRITY lacks REALM for the password route; the SHA-256 verdict comes last.
  EXPECT_EQ(r.MessageIntegrity(), stisMessageIntegrityValid);
  // One call, for the SHA-256 attribute; MESSAGE-INTEGRITY without REALM is not sent to the
  // password event.
  EXPECT_EQ(log.PasswordCalls, 1);

  // The MESSAGE-INTEGRITY alone (SHA-256 and FINGERPRINT cut off) is keyed with the password
  // itself, as any RFC 5389 peer expects.
  const size_t sha256Start = bytes.size() - 8 - 36;
  TlynSTUN_Message miOnly;
  log.AnswerKey(miOnly, Text("pass"));
  miOnly.Read(TlynByteView(bytes).first(sha256Start));
  EXPECT_EQ(miOnly.MessageIntegrity(), stisMessageIntegrityValid);

  // A damaged SHA-256 value decides the verdict even after a valid MESSAGE-INTEGRITY.
  TlynBytes damaged(bytes.begin(), bytes.end() - 8);
  // With FINGERPRINT dropped, the SHA-256 value ends the buffer, so back() is its last byte.
  damaged.back() ^= 1;
  TlynSTUN_Message r2;
  log.AnswerKey(r2, Text("pass"));
  r2.Read(damaged);
  EXPECT_EQ(r2.MessageIntegrity(), stisMessageIntegrityInvalid);
  // One call for miOnly and two for r2, which asks for a key for each integrity attribute: 1 + 2 =
  // 3.
  EXPECT_EQ(log.KeyCalls, 3);
}

TEST(STUNMessage, WrittenKeysAreKeptOnTheIntegrityAttributes) {
  // After Write, each integrity attribute keeps the key it was computed with. Short-term
  // credentials use the password bytes unchanged for both.
  TlynSTUN_Message m;
  m.Header()->SetTransactionId(cTid);
  m.SetCredentials(stauShortTermCredential);
  m.SetUsername("u");
  m.SetPassword("p");
  m.SetFingerprint(stfsFingerprintValid);
  m.Write();
  EXPECT_EQ(m.Attributes()
                ->GetAttributeAs<TlynSTUN_Attribute_MESSAGE_INTEGRITY>(stmaMesssage_Integrity)
                ->Key(),
            Text("p"));
  EXPECT_EQ(m.Attributes()
                ->GetAttributeAs<TlynSTUN_Attribute_MESSAGE_INTEGRITY_SHA256>(
                    stmaMesssage_Integrity_SHA256)
                ->Key(),
            Text("p"));
}

TEST(STUNMessage, MessageTooLongIsRefused) {
  TlynSTUN_Message m;
  // Two 40000-byte values exceed what the 16-bit length field can hold, so Write raises.
  for (int i = 0; i < 2; ++i)
    m.Attributes()
        ->Add(std::make_unique<TlynSTUN_Attribute_SOFTWARE>())
        ->SetSoftware(std::string(40000, 's'));
  m.SetFingerprint(stfsFingerprintValid);
  EXPECT_THROW(m.Write(), ElynSTUNException);
}

// Messages and attributes of every size class made on some threads and destroyed on others,
// while each thread also writes and reads its own: the blocks the codec keeps per thread must
// serve any object of their size, wherever it was freed.
TEST(STUNMessage, ObjectsOutliveTheirThreadAndMoveBetweenThreads) {
  // The ERROR-CODE reason length varies from 0 to 39 bytes with the seed, so messages differ in
  // size. The SHA-256 attribute is added empty, and no FINGERPRINT is ordered.
  auto make = [](int aSeed) {
    auto m = std::make_unique<TlynSTUN_Message>();
    m->Header()->SetMessageType_Class(stmcResponseSuccess);
    m->Header()->SetMessageType_Method(stmmBinding);
    m->Header()->SetMagicCookie(cSTUN_MagicCookie);
    m->Header()->SetTransactionId(TlynBytes(12, static_cast<uint8_t>(aSeed)));
    auto* x = m->Attributes()->Add(std::make_unique<TlynSTUN_Attribute_XOR_MAPPED_ADDRESS>());
    x->SetFamily(1);
    x->SetAddress("192.0.2." + std::to_string(aSeed % 250));
    x->SetPort(static_cast<uint16_t>(aSeed));
    x->SetTransactionId(m->Header()->TransactionId());
    m->Attributes()->Add(std::make_unique<TlynSTUN_Attribute_SOFTWARE>())->SetSoftware("s");
    auto* e = m->Attributes()->Add(std::make_unique<TlynSTUN_Attribute_ERROR_CODE>());
    e->SetCode(401);
    e->SetReason(std::string(static_cast<size_t>(aSeed % 40), 'r'));
    m->Attributes()->Add(std::make_unique<TlynSTUN_Attribute_MESSAGE_INTEGRITY_SHA256>());
    return m;
  };
  // Seed 7 again, so every thread's own make(7) must write exactly these bytes. The length is set
  // by hand because without a FINGERPRINT order Write leaves it as set.
  const TlynBytes expected = [&] {
    auto m = make(7);
    m->Header()->SetMessageLength(static_cast<uint16_t>(m->Attributes()->FramesLength()));
    return m->Write();
  }();

  std::vector<std::unique_ptr<TlynSTUN_Message>> handed;
  std::mutex lock;
  std::vector<std::thread> threads;
  // Threads count failures instead of using EXPECT; the count is checked once after the joins.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto own = make(7);
        own->Header()->SetMessageLength(static_cast<uint16_t>(own->Attributes()->FramesLength()));
        if (own->Write() != expected) ++wrong;
        TlynSTUN_Message read;
        read.Read(expected);
        // Reading expected must give back all four attributes that make added.
        if (read.Attributes()->Count() != 4) ++wrong;
        std::unique_ptr<TlynSTUN_Message> other;
        {
          std::lock_guard<std::mutex> guard(lock);
          // Seeds t * 2000 + i differ for each thread and iteration. The queue keeps up to eight
          // messages, so the one released may well have been made by another thread.
          handed.push_back(make(t * 2000 + i));
          if (handed.size() > 8) {
            other = std::move(handed.front());
            handed.erase(handed.begin());
          }
        }
        other.reset(); // made by whichever thread, freed by this one
      }
    });
  }
  for (std::thread& th : threads)
    th.join();
  EXPECT_EQ(wrong.load(), 0);
  handed.clear(); // made by threads that have ended
}
