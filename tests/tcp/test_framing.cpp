// Cutting the stream into messages and reading PROXY headers: every verdict must be the same
// whether the bytes arrive whole or a byte at a time, and nothing past the bytes given is read.
#include "lynTCP_Framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace lyn;

namespace {

// The text's bytes as they are, without a terminating zero, so PROXY v1 lines and plain text can
// be fed to the readers.
std::vector<uint8_t> Bytes(const std::string& aText) {
  return std::vector<uint8_t>(aText.begin(), aText.end());
}

// A STUN-like header of type aType announcing aLength body bytes; the type and length are
// big-endian, and four fixed bytes follow them.
std::vector<uint8_t> Header(uint16_t aType, uint16_t aLength) {
  std::vector<uint8_t> h = {static_cast<uint8_t>(aType >> 8),
                            static_cast<uint8_t>(aType),
                            static_cast<uint8_t>(aLength >> 8),
                            static_cast<uint8_t>(aLength),
                            0x21,
                            0x12,
                            0xA4,
                            0x42};
  // Pads the eight bytes given with 0x5A up to 20 + aLength, so the length field counts only the
  // body; Header(0x0001, 12) is 32 bytes long.
  h.resize(20 + aLength, 0x5A);
  return h;
}

// A PROXY v2 header: twelve fixed signature bytes, the version/command byte, the family byte, the
// body's size as two big-endian bytes, then the body.
std::vector<uint8_t> V2(uint8_t aVersionCommand, uint8_t aFamily, std::vector<uint8_t> aBody) {
  std::vector<uint8_t> h = {0x0D,
                            0x0A,
                            0x0D,
                            0x0A,
                            0x00,
                            0x0D,
                            0x0A,
                            0x51,
                            0x55,
                            0x49,
                            0x54,
                            0x0A,
                            aVersionCommand,
                            aFamily,
                            static_cast<uint8_t>(aBody.size() >> 8),
                            static_cast<uint8_t>(aBody.size())};
  for (uint8_t b : aBody)
    h.push_back(b);
  return h;
}

} // namespace

TEST(StreamFraming, MessagesAreCutByTheirHeaderLength) {
  // Whole is the verdict on all the bytes; Length is the frame length expected, checked only when
  // Whole is frMessage.
  struct Row {
    const char* Name;
    std::vector<uint8_t> Bytes;
    TlynFrameResult Whole;
    size_t Length;
  };
  // With the cap of 8192, "largest allowed" is 8172 + 20 = 8192 bytes, while "one word over"
  // announces 8176 and so totals 8196.
  const Row rows[] = {
      {"bare header", Header(0x0001, 0), frMessage, 20},
      {"with attributes", Header(0x0001, 12), frMessage, 32},
      {"largest allowed", Header(0x0001, 8192 - 20), frMessage, 8192},
      {"one word over the limit", Header(0x0001, 8192 - 16), frInvalid, 0},
      {"length not a multiple of 4", Header(0x0001, 6), frInvalid, 0},
      {"first bit set", Header(0x8001, 0), frInvalid, 0},
      {"second bit set (channel data)", Header(0x4001, 0), frInvalid, 0},
      {"text", Bytes("GET / HTTP/1.1\r\n\r\n"), frInvalid, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    size_t length = 0;
    // NextFrame sets length only for a message; every other row leaves it unchecked.
    EXPECT_EQ(NextFrame(row.Bytes.data(), row.Bytes.size(), 8192, length), row.Whole);
    if (row.Whole == frMessage) {
      EXPECT_EQ(length, row.Length);
    }
    // Every shorter prefix: more is needed, unless what is there shows the fault already.
    for (size_t cut = 0; cut < row.Bytes.size(); ++cut) {
      const TlynFrameResult partial = NextFrame(row.Bytes.data(), cut, 8192, length);
      // Before byte 4 the length is unknown, and a valid message is never complete early, so
      // NeedMore is expected. An invalid row may be refused from one byte on only if either of its
      // first byte's top two bits is set; "GET" starts with 0x47, so it may be. From byte 4 on,
      // type and length are both visible, so an invalid row must be refused at every cut.
      if (row.Whole == frMessage || cut < 4)
        EXPECT_TRUE(partial == frNeedMore || (partial == frInvalid && row.Whole == frInvalid &&
                                              cut >= 1 && (row.Bytes[0] & 0xC0) != 0))
            << "at " << cut;
      else
        EXPECT_EQ(partial, frInvalid) << "at " << cut;
    }
  }
}

TEST(ProxyHeader, VersionsOneAndTwo) {
  struct Row {
    const char* Name;
    std::vector<uint8_t> Bytes;
    TlynProxyResult Result;
    bool Local;
    const char* Source;
    const char* Destination;
  };
  const std::vector<uint8_t> v4 = {192, 0, 2, 7, 198, 51, 100, 1, 0xC3, 0x50, 0x0D, 0x96};
  // Sixteen source bytes, sixteen destination bytes, then two ports: 0x1234 = 4660 and 0x0D96 =
  // 3478. The last address bytes, 09 and 01, give ::9 and ::1.
  std::vector<uint8_t> v6(36, 0);
  v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0D, v6[3] = 0xB8, v6[15] = 0x09;
  v6[16] = 0x20, v6[17] = 0x01, v6[18] = 0x0D, v6[19] = 0xB8, v6[31] = 0x01;
  v6[32] = 0x12, v6[33] = 0x34, v6[34] = 0x0D, v6[35] = 0x96;
  std::vector<uint8_t> v4WithExtensions = v4;
  v4WithExtensions.insert(v4WithExtensions.end(), {0x04, 0x00, 0x01, 0x00}); // a TLV it skips
  const Row rows[] = {
      {"v1 TCP4", Bytes("PROXY TCP4 192.0.2.7 198.51.100.1 50000 3478\r\n"), prHeader, false,
       "192.0.2.7:50000", "198.51.100.1:3478"},
      {"v1 TCP6", Bytes("PROXY TCP6 2001:db8::9 2001:db8::1 4660 3478\r\n"), prHeader, false,
       "[2001:DB8:0:0:0:0:0:9]:4660", "[2001:DB8:0:0:0:0:0:1]:3478"},
      {"v1 UNKNOWN", Bytes("PROXY UNKNOWN\r\n"), prHeader, true, "", ""},
      {"v1 TCP4 with an IPv6 address", Bytes("PROXY TCP4 2001:db8::9 192.0.2.1 1 2\r\n"), prInvalid,
       false, "", ""},
      {"v1 port out of range", Bytes("PROXY TCP4 192.0.2.7 192.0.2.1 65536 3478\r\n"), prInvalid,
       false, "", ""},
      {"v1 leading zero in the port", Bytes("PROXY TCP4 192.0.2.7 192.0.2.1 0123 3478\r\n"),
       prInvalid, false, "", ""},
      {"v1 two spaces", Bytes("PROXY TCP4  192.0.2.7 192.0.2.1 1 3478\r\n"), prInvalid, false, "",
       ""},
      {"v1 missing port", Bytes("PROXY TCP4 192.0.2.7 192.0.2.1 1\r\n"), prInvalid, false, "", ""},
      {"v1 bare line feed", Bytes("PROXY TCP4 192.0.2.7 192.0.2.1 1 2\n"), prInvalid, false, "",
       ""},
      {"v1 over 107 bytes", Bytes("PROXY TCP4 " + std::string(100, '1')), prInvalid, false, "", ""},
      {"v1 UDP4", Bytes("PROXY UDP4 192.0.2.7 192.0.2.1 1 2\r\n"), prInvalid, false, "", ""},
      // Once taken whole while a prefix of it was refused (found by fuzz_tcp_stream).
      {"v1 UNKNOWN with a control byte", Bytes("PROXY UNKNOWN \x01x\r\n"), prInvalid, false, "",
       ""},
      {"v2 PROXY TCP4", V2(0x21, 0x11, v4), prHeader, false, "192.0.2.7:50000",
       "198.51.100.1:3478"},
      {"v2 PROXY TCP4 with extensions", V2(0x21, 0x11, v4WithExtensions), prHeader, false,
       "192.0.2.7:50000", "198.51.100.1:3478"},
      {"v2 PROXY TCP6", V2(0x21, 0x21, v6), prHeader, false, "[2001:DB8:0:0:0:0:0:9]:4660",
       "[2001:DB8:0:0:0:0:0:1]:3478"},
      {"v2 LOCAL", V2(0x20, 0x00, {}), prHeader, true, "", ""},
      {"v2 version 1", V2(0x11, 0x11, v4), prInvalid, false, "", ""},
      {"v2 unknown command", V2(0x22, 0x11, v4), prInvalid, false, "", ""},
      {"v2 PROXY over UDP", V2(0x21, 0x12, v4), prInvalid, false, "", ""},
      {"v2 address block too short", V2(0x21, 0x11, {1, 2, 3, 4}), prInvalid, false, "", ""},
      {"v2 length past the cap", V2(0x21, 0x11, std::vector<uint8_t>(2000, 0)), prInvalid, false,
       "", ""},
      {"a STUN message", Header(0x0001, 0), prInvalid, false, "", ""},
      {"text", Bytes("HELLO WORLD\r\n"), prInvalid, false, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TlynProxyHeader header;
    size_t consumed = 0;
    // The header followed by a message: only the header is taken.
    std::vector<uint8_t> stream = row.Bytes;
    const std::vector<uint8_t> message = Header(0x0001, 0);
    stream.insert(stream.end(), message.begin(), message.end());
    // ASSERT rather than EXPECT: a wrong verdict ends the test, since the checks below read the
    // header.
    ASSERT_EQ(ReadProxyHeader(stream.data(), stream.size(), header, consumed), row.Result);
    if (row.Result == prHeader) {
      // Only the header is consumed; the 20 message bytes appended after it stay for the frame
      // reader.
      EXPECT_EQ(consumed, row.Bytes.size());
      EXPECT_EQ(header.Local, row.Local);
      // A LOCAL header, v1 UNKNOWN or v2 LOCAL, carries no addresses to compare.
      if (!row.Local) {
        EXPECT_EQ(header.Source.Text(), row.Source);
        EXPECT_EQ(header.Destination.Text(), row.Destination);
      }
    }
    // Truncated anywhere: a valid header needs more, an invalid one is never taken for valid.
    for (size_t cut = 0; cut < row.Bytes.size(); ++cut) {
      // A buffer exactly cut bytes long, so the reader has nothing past the cut to look at.
      const std::vector<uint8_t> part(row.Bytes.begin(), row.Bytes.begin() + cut);
      const TlynProxyResult result = ReadProxyHeader(part.data(), part.size(), header, consumed);
      // A valid header cut short must ask for more; an invalid one may be refused early or ask for
      // more, but is never accepted.
      if (row.Result == prHeader)
        EXPECT_EQ(result, prNeedMore) << "at " << cut;
      else
        EXPECT_NE(result, prHeader) << "at " << cut;
    }
  }
}

TEST(StreamReader, AHeaderAndMessagesReadTheSameSplitAnywhere) {
  // A 46-byte v1 line, then messages of 20, 28 and 24 bytes.
  std::vector<uint8_t> stream = Bytes("PROXY TCP4 192.0.2.7 198.51.100.1 50000 3478\r\n");
  std::vector<std::vector<uint8_t>> messages = {Header(0x0001, 0), Header(0x0001, 8),
                                                Header(0x0011, 4)};
  for (const auto& m : messages)
    stream.insert(stream.end(), m.begin(), m.end());
  // Every split point from 0 to the full size, both ends included, so each boundary falls at every
  // offset once.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    // true: a PROXY header must come first; with no header, FaultsAreFinal expects rsProxyInvalid.
    TlynStreamReader reader(true);
    std::vector<std::vector<uint8_t>> seen;
    std::string source;
    // The stream is fed in two pieces, [0, cut) and [cut, size), to one reader, which must carry
    // any partial header or message across them.
    for (auto [from, to] : {std::pair<size_t, size_t>{0, cut}, {cut, stream.size()}}) {
      const std::vector<uint8_t> piece(stream.begin() + from, stream.begin() + to);
      const uint8_t* data = piece.data();
      size_t size = piece.size();
      TlynStreamReader::TStep step;
      // Next moves data and size forward by what it takes, so the loop ends once the piece is used
      // up and NeedMore is returned.
      while ((step = reader.Next(data, size, 8192)) != TlynStreamReader::rsNeedMore) {
        ASSERT_TRUE(step == TlynStreamReader::rsMessage || step == TlynStreamReader::rsProxyHeader);
        if (step == TlynStreamReader::rsProxyHeader) source = reader.ProxyHeader().Source.Text();
        // Each message is copied out at once, as the step that reports it returns.
        if (step == TlynStreamReader::rsMessage)
          seen.emplace_back(reader.Message(), reader.Message() + reader.MessageSize());
      }
    }
    EXPECT_EQ(source, "192.0.2.7:50000");
    EXPECT_EQ(seen, messages);
    // Once every byte has been fed, nothing half-read may be left and nothing may be held.
    EXPECT_FALSE(reader.Partial());
    EXPECT_EQ(reader.Kept(), 0u);
  }
}

TEST(StreamReader, FaultsAreFinal) {
  struct Row {
    const char* Name;
    bool Proxy;
    std::vector<uint8_t> Bytes;
    TlynStreamReader::TStep Verdict;
  };
  // Proxy says whether the reader expects a PROXY header before the messages.
  const Row rows[] = {
      {"no header from a trusted source", true, Header(0x0001, 0),
       TlynStreamReader::rsProxyInvalid},
      {"a header from an untrusted source", false, Bytes("PROXY UNKNOWN\r\n"),
       TlynStreamReader::rsNotSTUN},
      {"garbage after a message", false,
       [] {
         // One valid 20-byte message, then 0xFF, whose top two bits rule it out as a STUN start.
         std::vector<uint8_t> b = Header(0x0001, 0);
         b.push_back(0xFF);
         return b;
       }(),
       TlynStreamReader::rsNotSTUN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TlynStreamReader reader(row.Proxy);
    const uint8_t* data = row.Bytes.data();
    size_t size = row.Bytes.size();
    TlynStreamReader::TStep step;
    // Messages before the fault are skipped; the first other step must be the row's verdict.
    while ((step = reader.Next(data, size, 8192)) == TlynStreamReader::rsMessage) {
    }
    EXPECT_EQ(step, row.Verdict);
  }
}
