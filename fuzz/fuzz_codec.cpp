// Reads any bytes into a STUN message, writes it back with a FINGERPRINT (and integrity when
// the input chooses credentials) and reads the result again. Beyond "no crash, no undefined
// behaviour", the second read must find the FINGERPRINT valid, and, when the input brought no
// credential attributes of its own, the integrity too.
#include "lynSTUN_Classes.h"

#include <cstdlib>

using namespace lyn;

namespace {

const std::string cPassword = "fuzz-password";

void AnswerPassword(TlynSTUN_Message& aMessage) {
  aMessage.OnRequestMessageIntegrityPassword = [](TObject*, const std::string&, const std::string&,
                                                  std::string& Password) { Password = cPassword; };
}

bool HasAny(const TlynSTUN_Message& aMessage,
            std::initializer_list<TlynStunMessageAttribute> aKinds) {
  for (TlynStunMessageAttribute k : aKinds)
    if (aMessage.Attributes()->GetAttribute(k)) return true;
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TlynSTUN_Message request;
  AnswerPassword(request);
  try {
    request.Read(TlynByteView(Data, Size));
  } catch (const Exception&) {
    // Malformed input: what was read before the fault is written back below.
  }
  if (Size < 20) return 0;

  // Write back what was read, completed by the writer.
  const bool ownCredentials =
      HasAny(request, {stmaUsername, stmaRealm, stmaNonce, stmaMesssage_Integrity,
                       stmaMesssage_Integrity_SHA256, stmaFingerprint});
  const auto credentials = static_cast<TlynStunCredentials>(Data[Size - 1] % 3);
  request.SetFingerprint(stfsFingerprintValid);
  request.SetCredentials(credentials);
  request.SetUsername("user");
  request.SetRealm("realm");
  request.SetNonce("nonce");
  request.SetPassword(cPassword);
  request.Header()->SetMessageType_Class(GetMessageClass(request.Header()->MessageType()));
  request.Header()->SetMessageType_Method(stmmBinding);
  TlynBytes written;
  try {
    written = request.Write();
  } catch (const Exception&) {
    return 0; // an address text of the input that cannot be encoded again, or too long
  }

  TlynSTUN_Message again;
  AnswerPassword(again);
  again.Read(written); // what the codec writes, it must read without an exception
  if (again.Fingerprint() != stfsFingerprintValid) std::abort();
  if (!ownCredentials && credentials != stauNone &&
      again.MessageIntegrity() != stisMessageIntegrityValid)
    std::abort();
  return 0;
}
