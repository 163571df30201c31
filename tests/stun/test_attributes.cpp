/*
 * Exercises the STUN attribute classes by building frames with the Attr and Msg helpers, reading
 * them back from offset 20 or through TlynSTUN_Message::Read, and comparing what Write or
 * EncodeValue produces byte for byte. Address tests trace the plain and XOR encodings, including
 * how the IPv6 key takes in the transaction id and when bytes given beside a text win over the
 * text. Further tests cover the code table, padding, values too short or too long, the ordering of
 * UNKNOWN-ATTRIBUTES, and the ownership rules of the attribute list and the options object.
 */
#include "stun_test_util.h"

#include "lynTest_Assign.h"
#include "lynTest_Defaults.h"

using namespace lyn;
using namespace lyn::test;

namespace {

// Reads one attribute of class T from a datagram made of a header and the given frames,
// starting at the first frame; returns the offset after it.
template <class T> int32_t ReadOne(T& aAttribute, const TlynBytes& aDatagram) {
  // Offset 20 skips the header (type, length, cookie and the 12-byte transaction id); Read moves
  // the offset past the padded frame, so an 8-byte value leaves it at 20 + 4 + 8 = 32.
  int32_t offset = 20;
  aAttribute.Read(aDatagram, offset);
  return offset;
}

} // namespace

TEST(STUNAttributes, CodeTableMapsBothWaysAndUnknownCodesToNone) {
  // Walks every kind, so each entry must map to a code and back and must have a factory whose
  // product reports that same kind.
  for (int k = 0; k < cStunMessageAttributeCount; ++k) {
    const auto kind = static_cast<TlynStunMessageAttribute>(k);
    const uint16_t code = GetAttributeCode(kind);
    EXPECT_EQ(GetAttributeType(code), kind) << k; // code 0 is stmaMapped_None too
    // The class the factory makes carries the kind.
    EXPECT_EQ(GetAttributeClass(kind)()->AttributeType(), kind) << k;
  }
  // Pins a few known codes so that a shifted table cannot still pass the round trip above.
  EXPECT_EQ(GetAttributeCode(stmaMapped_None), 0x0000);
  EXPECT_EQ(GetAttributeCode(stmaFingerprint), 0x8028);
  EXPECT_EQ(GetAttributeCode(stmaMesssage_Integrity_SHA256), 0x001C);
  // 0x8001 and 0x4001 differ from MAPPED-ADDRESS only in the high bits.
  for (uint16_t unknown :
       {0x0000, 0x0002, 0x0024, 0x8029, 0x8000, 0xFFFF, 0x0120, 0x8001, 0x4001, 0x0068})
    EXPECT_EQ(GetAttributeType(unknown), stmaMapped_None) << unknown;
}

TEST(STUNAttributes, MappedAddressIPv4ReadsAndWritesTheSameFrame) {
  // The value is reserved byte 0, family 1, port 0x1234 = 4660, then the four address bytes.
  const TlynBytes frame = Attr(0x0001, {0x00, 0x01, 0x12, 0x34, 192, 0, 2, 1});
  TlynSTUN_Attribute_MAPPED_ADDRESS a;
  EXPECT_EQ(ReadOne(a, Msg(0x0001, {frame})), 32);
  EXPECT_EQ(a.Family(), 1);
  EXPECT_EQ(a.Port(), 4660);
  EXPECT_EQ(a.Address(), "192.0.2.1");
  EXPECT_EQ(a.Write(), frame);
  // Reports 8, the value length alone, without the 4-byte type and length words.
  EXPECT_EQ(a.GetPaddedLength(), 8);
}

TEST(STUNAttributes, XorMappedAddressIPv4WireValues) {
  TlynSTUN_Attribute_XOR_MAPPED_ADDRESS a;
  a.SetFamily(1);
  a.SetPort(32853);
  a.SetAddress("192.0.2.1");
  // Port 32853 = 0x8055 XOR the cookie's top half 0x2112 gives 0xA147; address C0 00 02 01 XOR 21
  // 12 A4 42 gives E1 12 A6 43. IPv4 uses the cookie alone, so no transaction id is set here.
  const TlynBytes frame = Attr(0x0020, {0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43});
  EXPECT_EQ(a.Write(), frame);
  TlynSTUN_Attribute_XOR_MAPPED_ADDRESS b;
  ReadOne(b, Msg(0x0101, {frame}));
  EXPECT_EQ(b.Address(), "192.0.2.1");
  EXPECT_EQ(b.Port(), 32853);
}

// The IPv6 XOR key includes the transaction id: without it the lower 12 bytes decode wrongly.
TEST(STUNAttributes, XorMappedAddressIPv6NeedsTheTransactionId) {
  TlynSTUN_Attribute_XOR_MAPPED_ADDRESS a;
  a.SetFamily(2);
  a.SetPort(3478);
  a.SetAddress("2001:db8::abcd");
  a.SetTransactionId(cTid);
  const TlynBytes frame = a.Write();
  // 24 bytes = 4 type/length + 4 reserved/family/port + 16 address.
  ASSERT_EQ(frame.size(), 24u);

  TlynSTUN_Attribute_XOR_MAPPED_ADDRESS withId;
  withId.SetTransactionId(cTid);
  ReadOne(withId, Msg(0x0101, {frame}));
  // Read addresses come back in the written form: uppercase hex, every group shown, no "::".
  EXPECT_EQ(withId.Address(), "2001:DB8:0:0:0:0:0:ABCD");
  EXPECT_EQ(withId.Port(), 3478);

  // Through the message reader, which hands the header's transaction id to the attribute.
  TlynSTUN_Message m;
  // Msg puts cTid in the header, and the reader must pass that id on for the lower 12 address
  // bytes to decode.
  m.Read(Msg(0x0101, {frame}));
  auto* read =
      m.Attributes()->GetAttributeAs<TlynSTUN_Attribute_XOR_MAPPED_ADDRESS>(stmaXOR_Mapped_Address);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Address(), "2001:DB8:0:0:0:0:0:ABCD");
}

TEST(STUNAttributes, XorMappedAddressIPv6MasksWithCookieThenTransactionId) {
  TlynSTUN_Attribute_XOR_MAPPED_ADDRESS a;
  a.SetFamily(2);
  a.SetPort(0x2112);
  a.SetAddress("::");
  a.SetTransactionId(TlynBytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  // The address "::" is all zeros, so the written bytes are the key itself: the cookie, then ids 1
  // to 12; the port 0x2112 XOR 0x2112 writes as 0.
  EXPECT_EQ(a.Write(), Attr(0x0020, {0, 2, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                                     3, 4, 5, 6, 7,    8,    9,    10,   11, 12}));
}

TEST(STUNAttributes, AddressEncodersRaiseOnBadText) {
  TlynSTUN_Attribute_MAPPED_ADDRESS v4;
  v4.SetFamily(1);
  // "1.2.3" has only three parts, so there are no four bytes to write and Write raises.
  v4.SetAddress("1.2.3");
  EXPECT_THROW(v4.Write(), EConvertError);
  TlynSTUN_Attribute_XOR_MAPPED_ADDRESS v6;
  v6.SetFamily(2);
  v6.SetAddress("192.0.2.1");
  EXPECT_THROW(v6.Write(), EConvertError);
  // Another family carries family and port only.
  TlynSTUN_Attribute_ALTERNATE_SERVER other;
  // Family 7 is neither 1 nor 2, so the value is just reserved byte, family and port, and the text
  // is not parsed at all.
  other.SetFamily(7);
  other.SetPort(1);
  other.SetAddress("whatever");
  EXPECT_EQ(other.Write(), Attr(0x8023, {0, 7, 0, 1}));
}

// Address bytes given beside the text are what the encoders write; once the text is set alone,
// or the bytes do not fit the family, the text decides again. Each row: family, XOR or not,
// text, bytes given, text set again afterwards (or none), and the value expected.
TEST(STUNAttributes, AddressBytesBesideTheTextAreWrittenOnlyWhileTheyStandForIt) {
  const TlynBytes v4 = {192, 0, 2, 1};
  const TlynBytes v4Other = {198, 51, 100, 7};
  const TlynBytes v6 = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD};
  struct TCase {
    const char* Name;
    uint16_t Family;
    bool Xor;
    const char* Text;
    TlynBytes Bytes;
    const char* TextAfter;
    TlynBytes Expected; // address bytes before any XOR
  };
  const TCase cases[] = {
      {"v4 bytes", 1, false, "192.0.2.1", v4, nullptr, v4},
      {"v4 bytes xor", 1, true, "192.0.2.1", v4, nullptr, v4},
      {"v6 bytes xor", 2, true, "2001:db8::abcd", v6, nullptr, v6},
      {"text set again drops the bytes", 1, false, "192.0.2.1", v4, "198.51.100.7", v4Other},
      {"bytes of the other family: text", 1, true, "192.0.2.1", v6, nullptr, v4},
      {"odd byte count: text", 1, false, "192.0.2.1", {1, 2, 3}, nullptr, v4},
  };
  for (const TCase& c : cases) {
    std::unique_ptr<TlynSTUN_Attribute> a;
    if (c.Xor) {
      auto x = std::make_unique<TlynSTUN_Attribute_XOR_MAPPED_ADDRESS>();
      x->SetTransactionId(cTid);
      a = std::move(x);
    } else {
      a = std::make_unique<TlynSTUN_Attribute_MAPPED_ADDRESS>();
    }
    a->SetFamily(c.Family);
    a->SetPort(3478);
    // The bytes win only while they match the family's size and stand for the text; otherwise the
    // text is encoded.
    a->SetAddress(c.Text, c.Bytes);
    // Setting the text alone afterwards drops the stored bytes.
    if (c.TextAfter) a->SetAddress(c.TextAfter);
    // EncodeValue returns the value without the type and length words: 4 bytes of reserved, family
    // and port, then the address.
    TlynBytes value = a->EncodeValue();
    ASSERT_EQ(value.size(), 4 + c.Expected.size()) << c.Name;
    TlynBytes address(value.begin() + 4, value.end());
    // Undoes the XOR with cookie then transaction id, so every row compares raw address bytes.
    if (c.Xor) {
      const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
      for (size_t i = 0; i < address.size(); ++i)
        address[i] ^= i < 4 ? cookie[i] : cTid[i - 4];
    }
    EXPECT_EQ(address, c.Expected) << c.Name;
  }
  // Bytes that do not stand for the text never hide a bad text.
  TlynSTUN_Attribute_MAPPED_ADDRESS bad;
  bad.SetFamily(1);
  // Three bytes cannot stand for an IPv4 address, so the bad text is encoded and raises.
  bad.SetAddress("1.2.3", TlynBytes{1, 2, 3});
  EXPECT_THROW(bad.Write(), EConvertError);
}

// An address given as bytes alone (as the server writes a peer's endpoint): the frame is the one
// its text gives, and the text is there when read, for either family; bytes that do not fit the
// family raise as their text would.
TEST(STUNAttributes, AddressFromBytesAloneWritesAndReadsAsItsText) {
  const struct {
    uint16_t Family;
    TlynBytes Bytes;
    const char* Text;
  } cases[] = {
      {1, {192, 0, 2, 1}, "192.0.2.1"},
      {2,
       {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD},
       "2001:DB8:0:0:0:0:0:ABCD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TlynSTUN_Attribute_XOR_MAPPED_ADDRESS fromBytes;
    TlynSTUN_Attribute_XOR_MAPPED_ADDRESS fromText;
    for (TlynSTUN_Attribute_XOR_MAPPED_ADDRESS* a : {&fromBytes, &fromText}) {
      a->SetTransactionId(cTid);
      a->SetFamily(c.Family);
      a->SetPort(3478);
    }
    // Bytes alone: the text is derived from them, so both paths write the same frame.
    fromBytes.SetAddress(TlynByteView(c.Bytes));
    fromText.SetAddress(c.Text);
    EXPECT_EQ(fromBytes.Write(), fromText.Write());
    EXPECT_EQ(fromBytes.Address(), c.Text);
  }
  TlynSTUN_Attribute_MAPPED_ADDRESS otherFamily;
  otherFamily.SetFamily(2);
  // Four bytes under family 2 raise on Write, yet Address still shows their IPv4 text.
  otherFamily.SetAddress(TlynByteView(cases[0].Bytes));
  EXPECT_THROW(otherFamily.Write(), EConvertError);
  EXPECT_EQ(otherFamily.Address(), "192.0.2.1");
}

TEST(STUNAttributes, UsernameFramesAndPadding) {
  TlynSTUN_Attribute_USERNAME u;
  u.SetUsername("alice");
  const TlynBytes frame = u.Write();
  // "alice" has length 5, padded with three zeros to 8, so the frame is 12 bytes.
  EXPECT_EQ(frame, (TlynBytes{0x00, 0x06, 0x00, 0x05, 'a', 'l', 'i', 'c', 'e', 0, 0, 0}));
  TlynSTUN_Attribute_USERNAME r;
  EXPECT_EQ(ReadOne(r, Msg(0x0001, {frame})), 20 + 12);
  EXPECT_EQ(r.Username(), "alice");
  // AttributeLength keeps the unpadded 5.
  EXPECT_EQ(r.AttributeLength(), 5);

  // An empty USERNAME is a bare 4-byte frame; the next attribute follows at once.
  TlynSTUN_Message m;
  // The empty USERNAME takes just 4 bytes, so SOFTWARE must be found straight after its header.
  m.Read(Msg(0x0001, {Attr(0x0006, {}), Attr(0x8022, Text("sw"))}));
  ASSERT_EQ(m.Attributes()->Count(), 2);
  EXPECT_EQ(m.Attributes()->GetAttributeAs<TlynSTUN_Attribute_USERNAME>(stmaUsername)->Username(),
            "");
  EXPECT_EQ(m.Attributes()->GetAttributeAs<TlynSTUN_Attribute_SOFTWARE>(stmaSoftware)->Software(),
            "sw");
}

TEST(STUNAttributes, ValuelessAttributesAreKeptButNotDecoded) {
  TlynSTUN_Message m;
  // CHANGE-REQUEST, PASSWORD-ALGORITHM and USERHASH each stay in the list under their kind;
  // SOFTWARE after them shows that their values were skipped at the right length.
  m.Read(Msg(0x0001, {Attr(0x0003, {0, 0, 0, 6}), Attr(0x001D, {0, 1, 0, 0}), Attr(0x001E, {1, 2}),
                      Attr(0x8022, Text("after"))}));
  EXPECT_EQ(Kinds(m), (std::vector<TlynStunMessageAttribute>{
                          stmaChange_Request, stmaPassword_Algorithm, stmaUserhash, stmaSoftware}));
  // Items(0) is CHANGE-REQUEST, whose 4-byte value length is kept.
  EXPECT_EQ(m.Attributes()->Items(0)->AttributeLength(), 4);
  EXPECT_EQ(m.Attributes()->GetAttributeAs<TlynSTUN_Attribute_SOFTWARE>(stmaSoftware)->Software(),
            "after");
}

TEST(STUNAttributes, ChangeRequestFlags) {
  TlynSTUN_Message m;
  m.Read(Msg(0x0001, {Attr(0x0003, {0, 0, 0, 6}), Attr(0x8022, Text("after"))}));
  const auto* change =
      m.Attributes()->GetAttributeAs<TlynSTUN_Attribute_CHANGE_REQUEST>(stmaChange_Request);
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->Flags(), TlynSTUN_Attribute_CHANGE_REQUEST::cChangeIP |
                                 TlynSTUN_Attribute_CHANGE_REQUEST::cChangePort);

  // A value too short for the word reads as no change, and the next attribute is still found.
  TlynSTUN_Message shortValue;
  // The 2-byte value is padded to 4, and the reader still steps past it to SOFTWARE.
  shortValue.Read(Msg(0x0001, {Attr(0x0003, {0, 4}), Attr(0x8022, Text("after"))}));
  ASSERT_EQ(Kinds(shortValue),
            (std::vector<TlynStunMessageAttribute>{stmaChange_Request, stmaSoftware}));
  EXPECT_EQ(static_cast<const TlynSTUN_Attribute_CHANGE_REQUEST*>(shortValue.Attributes()->Items(0))
                ->Flags(),
            0u);

  TlynSTUN_Attribute_CHANGE_REQUEST portOnly;
  // A fresh CHANGE-REQUEST writes flags 0; cChangePort alone writes 2.
  EXPECT_EQ(portOnly.Write(), (TlynBytes{0x00, 0x03, 0x00, 0x04, 0, 0, 0, 0}));
  portOnly.SetFlags(TlynSTUN_Attribute_CHANGE_REQUEST::cChangePort);
  EXPECT_EQ(portOnly.Write(), (TlynBytes{0x00, 0x03, 0x00, 0x04, 0, 0, 0, 2}));
}

TEST(STUNAttributes, ErrorCodeWireFormat) {
  struct {
    uint16_t Code;
    const char* Reason;
    TlynBytes Value;
  } cases[] = {
      {401, "Unauthorized", {0, 0, 4, 1}},
      {420, "", {0, 0, 4, 20}},
      {300, "Try Alternate", {0, 0, 3, 0}},
      {438, "Stale Nonce", {0, 0, 4, 38}},
  };
  for (const auto& c : cases) {
    TlynSTUN_Attribute_ERROR_CODE e;
    e.SetCode(c.Code);
    e.SetReason(c.Reason);
    // Value layout: two zero bytes, the class (hundreds digit), the number (code mod 100), then
    // the reason, e.g. 420 gives 4, 20; Attr then pads the reason.
    TlynBytes value = c.Value;
    AppendBytes(value, Text(c.Reason));
    const TlynBytes frame = Attr(0x0009, value);
    EXPECT_EQ(e.Write(), frame) << c.Code;
    TlynSTUN_Attribute_ERROR_CODE r;
    ReadOne(r, Msg(0x0111, {frame}));
    EXPECT_EQ(r.Code(), c.Code);
    EXPECT_EQ(r.Reason(), c.Reason);
  }
}

TEST(STUNAttributes, ErrorCodeShorterThanFourBytesRaises) {
  TlynSTUN_Message m;
  // SOFTWARE comes first so that the test can show what survives the failure.
  const TlynBytes datagram = Msg(0x0111, {Attr(0x8022, Text("kept")), Attr(0x0009, {0, 0, 4})});
  // A 3-byte ERROR-CODE value is too short for the class and number, so reading raises, and
  // attributes read before it stay in the list.
  EXPECT_THROW(m.Read(datagram), ElynSTUNException);
  EXPECT_EQ(Kinds(m), std::vector<TlynStunMessageAttribute>{stmaSoftware});
}

TEST(STUNAttributes, UnknownAttributesWriteInKindOrder) {
  TlynSTUN_Attribute_UNKNOWN_ATTRIBUTES u;
  TlynStunMessageAttributes set;
  // Insertion order is ignored: Write emits codes in kind order, 0x001D before 0x001E.
  set += stmaUserhash;
  set += stmaPassword_Algorithm;
  u.SetUnknownAttributes(set);
  EXPECT_EQ(u.Write(), Attr(0x000A, {0x00, 0x1D, 0x00, 0x1E}));

  TlynSTUN_Attribute_UNKNOWN_ATTRIBUTES r;
  // 0x1234 is no known code, so it reads as stmaMapped_None and joins the set.
  ReadOne(r, Msg(0x0111, {Attr(0x000A, {0x00, 0x1E, 0x00, 0x1D, 0x12, 0x34})}));
  EXPECT_EQ(r.UnknownAttributes(),
            (TlynStunMessageAttributes{stmaUserhash, stmaPassword_Algorithm, stmaMapped_None}));
}

TEST(STUNAttributes, IntegrityAndFingerprintValues) {
  TlynSTUN_Attribute_MESSAGE_INTEGRITY mi;
  // Defaults are zero payloads of 20 bytes (SHA-1) and 32 bytes (SHA-256).
  EXPECT_EQ(mi.PayLoad(), TlynBytes(20, 0));
  EXPECT_EQ(TlynSTUN_Attribute_MESSAGE_INTEGRITY_SHA256().PayLoad(), TlynBytes(32, 0));
  // Whatever length arrives is kept.
  ReadOne(mi, Msg(0x0001, {Attr(0x0008, TlynBytes(16, 0xAB))}));
  EXPECT_EQ(mi.PayLoad(), TlynBytes(16, 0xAB));

  TlynSTUN_Attribute_FINGERPRINT fp;
  fp.SetFingerprint(0xDEADBEEF);
  EXPECT_EQ(fp.Write(), Attr(0x8028, {0xDE, 0xAD, 0xBE, 0xEF}));
}

TEST(STUNAttributes, OversizedValueIsRefusedOnWrite) {
  TlynSTUN_Attribute_SOFTWARE s;
  // 65536 does not fit the 16-bit length word, so Write raises; 65535 fits and pads to 65536, plus
  // 4 header bytes.
  s.SetSoftware(std::string(65536, 'x'));
  EXPECT_THROW(s.Write(), ElynSTUNException);
  s.SetSoftware(std::string(65535, 'x'));
  EXPECT_EQ(s.Write().size(), 4u + 65536u);
}

TEST(STUNAttributes, ListOwnsExtractsAndReportsBadIndexes) {
  TlynSTUN_AttributeList list;
  // Both the raw-pointer and unique_ptr overloads hand ownership to the list, and Add returns the
  // stored pointer.
  list.Add(new TlynSTUN_Attribute_SOFTWARE);
  auto* first = list.Add(std::make_unique<TlynSTUN_Attribute_USERNAME>());
  list.Add(std::make_unique<TlynSTUN_Attribute_USERNAME>());
  // GetAttribute returns the first USERNAME of the two.
  EXPECT_EQ(list.GetAttribute(stmaUsername), first);
  EXPECT_EQ(list.GetAttribute(stmaRealm), nullptr);
  // Extract hands ownership back and shifts later items down, leaving two, so index 2 is out of
  // bounds.
  std::unique_ptr<TlynSTUN_Attribute> taken = list.Extract(0);
  EXPECT_EQ(taken->AttributeType(), stmaSoftware);
  EXPECT_EQ(list.Count(), 2);
  try {
    list.Items(2);
    FAIL();
  } catch (const EListError& E) {
    EXPECT_EQ(E.Message(), "List index out of bounds (2)");
  }
  // A null attribute is refused with EArgumentException, not stored.
  EXPECT_THROW(list.Add(static_cast<TlynSTUN_Attribute*>(nullptr)), EArgumentException);
}

TEST(STUNAttributes, OptionsDefaultsAndAssign) {
  TlynSTUN_Options a, b;
  ExpectDefaults({{"Fingerprint", a.Fingerprint(), false}, {"Software", a.Software(), true}});
  b.SetFingerprint(true);
  b.SetSoftware(false);
  // Assign copies both flags from another TlynSTUN_Options.
  a.Assign(&b);
  EXPECT_TRUE(a.Fingerprint());
  EXPECT_FALSE(a.Software());
  TPersistent other;
  // Assigning from an unrelated TPersistent raises, and the message names both classes.
  EXPECT_EQ(AssignError(a, &other), "Cannot assign a TPersistent to a TlynSTUN_Options");
}
