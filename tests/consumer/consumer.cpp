// Uses the installed package through its umbrella header only: reads the RFC 5769 sample
// request, checks its FINGERPRINT and MESSAGE-INTEGRITY, and writes a Binding success response
// that reads back. Returns non-zero on any failure.
#include <lynstun/lynstun.h>

#include <cstdio>

namespace {

// Held as wire bytes, so that Read and both integrity checks below work on an exactly encoded
// message rather than one this program built.
const lyn::TlynBytes cRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73,
    0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff,
    0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09,
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14,
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49,
    0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf,
};

// Prints the reason to stderr and returns 1, so each check in main can end the program with a
// single return Fail(...).
int Fail(const char* aWhat) {
  std::fprintf(stderr, "lynstun consumer: %s\n", aWhat);
  return 1;
}

} // namespace

int main() {
  using namespace lyn;
  try {
    TlynSTUN_Message request;
    // Set before Read, so the key is at hand whenever the MESSAGE-INTEGRITY check needs it; the
    // handler ignores the username and gives the same key bytes for any.
    request.OnRequestMessageIntegrityKey = [](TObject*, const std::string&, TlynBytes& Key) {
      Key = StringToUTF8Bytes("VOkJxbRl1RmTxUk/WvJxBt");
    };
    request.Read(cRequest);
    if (request.Fingerprint() != stfsFingerprintValid) return Fail("FINGERPRINT not valid");
    if (request.MessageIntegrity() != stisMessageIntegrityValid)
      return Fail("MESSAGE-INTEGRITY not valid");
    // Class and method are both packed into the one MessageType field, so each is checked
    // separately.
    if (GetMessageClass(request.Header()->MessageType()) != stmcRequest ||
        GetMessageMethod(request.Header()->MessageType()) != stmmBinding)
      return Fail("not a Binding request");

    TlynSTUN_Message response;
    response.Header()->SetMessageType_Class(stmcResponseSuccess);
    response.Header()->SetMessageType_Method(stmmBinding);
    // Copying the cookie and transaction id ties the response to the request; a different id would
    // fail the read-back check below.
    response.Header()->SetMagicCookie(request.Header()->MagicCookie());
    response.Header()->SetTransactionId(request.Header()->TransactionId());
    auto* mapped =
        response.Attributes()->Add(std::make_unique<TlynSTUN_Attribute_XOR_MAPPED_ADDRESS>());
    // XOR-MAPPED-ADDRESS masks its value with the cookie and transaction id, so the attribute gets
    // the id before its address is set or written; family 1 is IPv4 in STUN's address encoding.
    mapped->SetTransactionId(request.Header()->TransactionId());
    mapped->SetFamily(1);
    mapped->SetPort(32853);
    mapped->SetAddress("192.0.2.1");
    response.Attributes()
        ->Add(std::make_unique<TlynSTUN_Attribute_SOFTWARE>())
        ->SetSoftware("consumer");
    // Set from the encoded attributes before SetFingerprint and Write, so the header's length
    // matches the attribute bytes that follow it.
    response.Header()->SetMessageLength(
        static_cast<uint16_t>(response.Attributes()->Write().size()));
    response.SetFingerprint(stfsFingerprintValid);
    const TlynBytes bytes = response.Write();

    TlynSTUN_Message check;
    check.Read(bytes);
    // Null when the read-back message lacks the attribute; the condition below tests that before
    // dereferencing it.
    const TlynSTUN_Attribute* address = check.Attributes()->GetAttribute(stmaXOR_Mapped_Address);
    if (check.Fingerprint() != stfsFingerprintValid || !address ||
        address->Address() != "192.0.2.1" || address->Port() != 32853 ||
        check.Header()->TransactionId() != request.Header()->TransactionId())
      return Fail("the written response does not read back");
    std::printf("lynstun consumer: read a %zu-byte request, wrote a %zu-byte response\n",
                cRequest.size(), bytes.size());
    return 0;
  } catch (const Exception& E) {
    return Fail(E.Message().c_str());
  }
}
