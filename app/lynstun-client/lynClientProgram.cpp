/*
 * Runs lynstun-client's Binding exchange. RunClient resolves the target and builds each request
 * with a fresh transaction ID. It sends the request either over UDP with resends
 * (TlynBindingTransaction) or over one TCP or TLS connection, then acts on the answer. A 300 with
 * ALTERNATE-SERVER is followed once; a 401 or 438 carrying NONCE and REALM is retried signed with
 * long-term credentials; anything else is final. IsAnswerTo keeps only the Binding response with
 * the right transaction ID, and FormatAttributes prints it one line per named attribute. The UDP
 * socket's callbacks hand data to Run through an inbox and counters guarded by one mutex and a
 * condition variable.
 */
#include "lynClientProgram.h"

#include "lynBase_Helpers.h"
#include "lynClientTcp.h"
#include "lynIdStack.h"
#include "lynSTUN_Classes.h"
#include "lynSTUN_Helpers.h"
#include "lynTlsStream.h"
#include "lynUDP_Client.h"
#include "lynUDP_Retransmissions.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>

namespace lyn {

namespace {

// Transmissions of one request in all (the first send and six resends), and the wait after the
// last one in units of the first time-out, as RFC 5389 sets them.
constexpr int cTransmissions = 7;
// With the default 500 ms first time-out the last wait is 16 * 500 = 8000 ms after the final send.
constexpr int cLastWaitFactor = 16;
// Challenges followed at most: a 401 and then a 438 for a nonce that went stale meanwhile.
constexpr int cMaxChallenges = 2;
// Over TCP a request is sent once; its answer is awaited as long as all transmissions over UDP
// take (1 + 2 + ... + 32 + 16 first time-outs: 39.5 s with the default 500 ms). Connecting
// has the same deadline.
constexpr int cStreamWaitFactor = 79;

// Host holds the resolved address, not the name typed. RunClient replaces all four fields when it
// follows an ALTERNATE-SERVER.
struct TTarget {
  std::string Host;
  uint16_t Port = 0;
  TIdIPVersion Family = Id_IPv4;
  // The name the server's TLS certificate must carry: the name given, or an address literal.
  std::string CertificateName;
};

std::string TargetText(const TTarget& aTarget) {
  return aTarget.Family == Id_IPv6 ? "[" + aTarget.Host + "]:" + std::to_string(aTarget.Port)
                                   : aTarget.Host + ":" + std::to_string(aTarget.Port);
}

// Two lowercase digits per byte, high nibble first, so the byte 0xA5 becomes "a5". The result also
// serves as the retransmission item's ID.
std::string Hex(const TlynBytes& aBytes) {
  static const char* const cDigits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : aBytes) {
    out += cDigits[b >> 4];
    out += cDigits[b & 15];
  }
  return out;
}

// Returns nullptr for any kind not listed, and FormatAttributes then leaves that attribute out of
// its output.
const char* AttributeName(TlynStunMessageAttribute aKind) {
  switch (aKind) {
  case stmaMapped_Address:
    return "MAPPED-ADDRESS";
  case stmaXOR_Mapped_Address:
    return "XOR-MAPPED-ADDRESS";
  case stmaUsername:
    return "USERNAME";
  case stmaMesssage_Integrity:
    return "MESSAGE-INTEGRITY";
  case stmaFingerprint:
    return "FINGERPRINT";
  case stmaError_Code:
    return "ERROR-CODE";
  case stmaRealm:
    return "REALM";
  case stmaNonce:
    return "NONCE";
  case stmaUnknown_Attributes:
    return "UNKNOWN-ATTRIBUTES";
  case stmaSoftware:
    return "SOFTWARE";
  case stmaAlternate_Server:
    return "ALTERNATE-SERVER";
  case stmaChange_Request:
    return "CHANGE-REQUEST";
  case stmaResponse_Port:
    return "RESPONSE-PORT";
  case stmaPadding:
    return "PADDING";
  case stmaCache_Timeout:
    return "CACHE-TIMEOUT";
  case stmaResponse_Origin:
    return "RESPONSE-ORIGIN";
  case stmaOther_Address:
    return "OTHER-ADDRESS";
  case stmaSource_Address:
    return "SOURCE-ADDRESS";
  case stmaChanged_Address:
    return "CHANGED-ADDRESS";
  case stmaMesssage_Integrity_SHA256:
    return "MESSAGE-INTEGRITY-SHA256";
  case stmaPassword_Algorithm:
    return "PASSWORD-ALGORITHM";
  case stmaUserhash:
    return "USERHASH";
  case stmaPassword_Algorithms:
    return "PASSWORD-ALGORITHMS";
  case stmaAlternate_Domain:
    return "ALTERNATE-DOMAIN";
  default:
    return nullptr;
  }
}

// Address family 2 in a STUN address attribute is IPv6, which is printed bracketed like
// TargetText.
std::string AddressValue(const TlynSTUN_Attribute& aAttr) {
  const std::string address = Printable(aAttr.Address());
  return aAttr.Family() == 2 ? "[" + address + "]:" + std::to_string(aAttr.Port())
                             : address + ":" + std::to_string(aAttr.Port());
}

// Every static_cast relies on the attribute object being the subclass that matches its
// AttributeType. An empty result makes FormatAttributes print the name alone.
std::string AttributeValue(const TlynSTUN_Attribute& aAttr) {
  char buf[32];
  switch (aAttr.AttributeType()) {
  case stmaMapped_Address:
  case stmaXOR_Mapped_Address:
  case stmaAlternate_Server:
  case stmaResponse_Origin:
  case stmaOther_Address:
  case stmaSource_Address:
  case stmaChanged_Address:
    return AddressValue(aAttr);
  case stmaUsername:
    return Printable(static_cast<const TlynSTUN_Attribute_USERNAME&>(aAttr).Username());
  case stmaRealm:
    return Printable(static_cast<const TlynSTUN_Attribute_REALM&>(aAttr).Realm());
  case stmaNonce:
    return Printable(static_cast<const TlynSTUN_Attribute_NONCE&>(aAttr).Nonce());
  case stmaSoftware:
    return Printable(static_cast<const TlynSTUN_Attribute_SOFTWARE&>(aAttr).Software());
  case stmaAlternate_Domain:
    return Printable(static_cast<const TlynSTUN_Attribute_Alternate_Domain&>(aAttr).Domain());
  case stmaError_Code: {
    const auto& error = static_cast<const TlynSTUN_Attribute_ERROR_CODE&>(aAttr);
    return std::to_string(error.Code()) + " " + Printable(error.Reason());
  }
  case stmaUnknown_Attributes: {
    const auto set =
        static_cast<const TlynSTUN_Attribute_UNKNOWN_ATTRIBUTES&>(aAttr).UnknownAttributes();
    std::string out;
    // Walks every known kind in enum order, not the order on the wire, and prints each wire code
    // as four hex digits separated by spaces. "0x%04X" fits easily in buf.
    for (int k = 0; k < cStunMessageAttributeCount; ++k) {
      const auto kind = static_cast<TlynStunMessageAttribute>(k);
      if (!set.Contains(kind)) continue;
      std::snprintf(buf, sizeof buf, "0x%04X", GetAttributeCode(kind));
      if (!out.empty()) out += ' ';
      out += buf;
    }
    return out;
  }
  // The CRC value is printed as eight uppercase hex digits, e.g. 0x1A2B3C4D.
  case stmaFingerprint:
    std::snprintf(buf, sizeof buf, "0x%08X",
                  static_cast<unsigned>(
                      static_cast<const TlynSTUN_Attribute_FINGERPRINT&>(aAttr).Fingerprint()));
    return buf;
  case stmaMesssage_Integrity:
    return Hex(static_cast<const TlynSTUN_Attribute_MESSAGE_INTEGRITY&>(aAttr).PayLoad());
  case stmaMesssage_Integrity_SHA256:
    return Hex(static_cast<const TlynSTUN_Attribute_MESSAGE_INTEGRITY_SHA256&>(aAttr).PayLoad());
  default:
    return std::string(); // the codec keeps only the presence of the others
  }
}

// One Binding request with its retransmissions, on a client socket of its own: sends, resends
// on the schedule, and waits for the answer that carries its transaction ID.
class TlynBindingTransaction {
public:
  // Holds only the target and first time-out; each Run builds its own socket and retransmission
  // schedule.
  TlynBindingTransaction(const TTarget& aTarget, int32_t aRTO) : FTarget(aTarget), FRTO(aRTO) {}

  // True with the answer read into aAnswer; false once every transmission went unanswered.
  bool Run(const TlynBytes& aRequest, const TlynBytes& aTransactionId, TlynSTUN_Message& aAnswer);

  // The last send or receive error reported, for the message after a failure.
  std::string LastError() {
    std::lock_guard<std::mutex> lock(FLock);
    return FLastError;
  }

private:
  // The callbacks may come from outside Run's thread, so they touch the shared state only under
  // FLock and wake Run after releasing it.
  void Received(const TlynBytes& aBytes) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FInbox.push_back(aBytes);
    }
    FSignal.notify_all();
  }
  // Run's give-up test reads both the send count and the time of the latest send, so every send,
  // first or resend, must pass through here.
  void Sent() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      ++FSends;
      FLastSend = GetTickCount64();
    }
    FSignal.notify_all();
  }
  // Only the latest error is kept, and nobody is woken. Run keeps waiting until its schedule ends.
  void Failed(const Exception& E) {
    std::lock_guard<std::mutex> lock(FLock);
    FLastError = E.Message();
  }

  TTarget FTarget;
  int32_t FRTO;
  std::mutex FLock; // guards everything below
  std::condition_variable FSignal;
  std::deque<TlynBytes> FInbox;
  // Counts the first send plus each resend that OnRetry performed.
  int FSends = 0;
  uint64_t FLastSend = 0;
  std::string FLastError;
};

// Sends once directly and lets the retransmission item resend on its schedule. It then drains the
// inbox under the lock until a matching answer arrives or the schedule is over.
bool TlynBindingTransaction::Run(const TlynBytes& aRequest, const TlynBytes& aTransactionId,
                                 TlynSTUN_Message& aAnswer) {
  TlynUDPCLient_Base client;
  client.SetNotifyEvents(neNoSync);
  client.SetIPVersion(FTarget.Family);
  client.SetHost(FTarget.Host);
  client.SetPort(FTarget.Port);
  // Each datagram is copied into FInbox. Parsing happens in Run, not in the socket callback.
  client.OnUDPRead = [this](TObject*, TlynUDPSocket*, const TlynBytes& Bytes) { Received(Bytes); };
  client.OnUDPException = [this](TObject*, TlynUDPSocket*, const Exception& E) { Failed(E); };

  TlynUDPRetransmissions retransmissions;
  retransmissions.SetRTO(FRTO);
  retransmissions.OnRetry = [this, &client](TObject*, const TlynBytes& Bytes) {
    client.WriteData(Bytes);
    Sent();
  };
  retransmissions.OnException = [this](TObject*, const Exception& E) { Failed(E); };

  // The same text keys the item, so DeleteItem below can find it again.
  const std::string id = Hex(aTransactionId);
  // The first transmission goes out here and is counted by Sent. The item only produces the
  // resends.
  client.WriteData(aRequest);
  Sent();
  auto* item = new TlynUDPRetransmissionItem();
  item->SetID(id);
  item->SetBytes(aRequest);
  item->SetMaxRetries(cTransmissions);
  retransmissions.AddItem(item);
  retransmissions.SetEnabled(true);

  // Computed in 64 bits so a large RTO cannot overflow the product.
  const uint64_t lastWait = static_cast<uint64_t>(cLastWaitFactor) * static_cast<uint64_t>(FRTO);
  bool answered = false;
  std::unique_lock<std::mutex> lock(FLock);
  while (!answered) {
    while (!FInbox.empty() && !answered) {
      // The lock is released while parsing so the callbacks can keep queuing datagrams meanwhile.
      const TlynBytes bytes = std::move(FInbox.front());
      FInbox.pop_front();
      lock.unlock();
      answered = IsAnswerTo(bytes, aTransactionId, aAnswer);
      // A rejected datagram may have left attributes in aAnswer; clearing them keeps them out of
      // the next read.
      if (!answered) aAnswer.Attributes()->Clear();
      lock.lock();
    }
    if (answered) break;
    // Gives up only when all transmissions are out and the last wait has passed since the latest
    // one. With 500 ms that is 8 s after the seventh send.
    if (FSends >= cTransmissions && GetTickDiff64(FLastSend, GetTickCount64()) >= lastWait) break;
    // Nothing signals the deadline itself, so the 20 ms wake-up bounds how late the give-up test
    // runs.
    FSignal.wait_for(lock, std::chrono::milliseconds(20));
  }
  lock.unlock();
  // Stop the resends before the client goes.
  retransmissions.SetEnabled(false);
  retransmissions.DeleteItem(id);
  return answered;
}

// Realm and nonce taken from the server's 401 or 438 answer, reused for the signed retry.
struct TCredentials {
  std::string Realm;
  std::string Nonce;
};

// Without credentials the request carries at most a FINGERPRINT. The same transaction ID must be
// passed to IsAnswerTo to match the answer.
TlynBytes BuildRequest(const TlynClientOptions& aOptions, const TCredentials* aCredentials,
                       const TlynBytes& aTransactionId) {
  TlynSTUN_Message request;
  request.Header()->SetMessageType_Class(stmcRequest);
  request.Header()->SetMessageType_Method(stmmBinding);
  request.Header()->SetMagicCookie(cSTUN_MagicCookie);
  request.Header()->SetTransactionId(aTransactionId);
  if (aCredentials) {
    // The integrity attribute is only written, and only checked by servers, when a
    // FINGERPRINT follows it.
    request.SetCredentials(stauLongTermCredential);
    request.SetUsername(aOptions.Username);
    request.SetPassword(aOptions.Password);
    request.SetRealm(aCredentials->Realm);
    request.SetNonce(aCredentials->Nonce);
    request.SetFingerprint(stfsFingerprintValid);
  } else if (aOptions.Fingerprint) {
    request.SetFingerprint(stfsFingerprintValid);
  }
  return request.Write();
}

} // namespace

// Bytes 0x00 to 0x1F and 0x7F are escaped, so a newline becomes "\x0A". Bytes from 0x80 up pass
// unchanged.
std::string Printable(const std::string& aText) {
  std::string out;
  for (unsigned char c : aText) {
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Shorter input than a header is rejected before parsing. A missing FINGERPRINT is accepted; only
// one present and wrong rejects the message.
bool IsAnswerTo(const TlynBytes& aBytes, const TlynBytes& aTransactionId,
                TlynSTUN_Message& aAnswer) {
  if (aBytes.size() < cSTUN_HeaderSize) return false;
  try {
    aAnswer.Read(aBytes);
  } catch (const Exception&) {
    return false; // not a STUN message we can read: keep waiting
  }
  const TlynSTUN_Header* header = aAnswer.Header();
  const TlynStunMessageClass cls = GetMessageClass(header->MessageType());
  return (cls == stmcResponseSuccess || cls == stmcResponseError) &&
         GetMessageMethod(header->MessageType()) == stmmBinding &&
         header->MagicCookie() == cSTUN_MagicCookie && header->TransactionId() == aTransactionId &&
         aAnswer.Fingerprint() != stfsFingerprintInvalid;
}

// RandomBytes fills all cSTUN_TransactionIdSize bytes, so every request gets an ID unrelated to
// the previous one.
TlynBytes NewTransactionId() {
  TlynBytes id(cSTUN_TransactionIdSize);
  RandomBytes(id.data(), id.size());
  return id;
}

// Null entries and kinds without a name are skipped. Every printed line ends in a newline, and an
// empty message gives an empty string.
std::string FormatAttributes(const TlynSTUN_Message& aMessage) {
  std::string out;
  for (const TlynSTUN_Attribute* attr : *aMessage.Attributes()) {
    const char* name = attr ? AttributeName(attr->AttributeType()) : nullptr;
    if (!name) continue;
    const std::string value = AttributeValue(*attr);
    out += name;
    if (!value.empty()) out += " " + value;
    out += "\n";
  }
  return out;
}

// Loops one request per pass until an answer is final or something fails. Each return picks the
// exit status the header declares.
int RunClient(const TlynClientOptions& aOptions, std::ostream& aOut, std::ostream& aErr) {
  TTarget target;
  target.Port = aOptions.Port;
  // IPv6 is used when --ipv6 is given or when the host text itself is an IPv6 literal.
  target.Family = aOptions.IPv6 || IsIPv6(aOptions.Host) ? Id_IPv6 : Id_IPv4;
  try {
    // A name that does not resolve ends the run with the no-answer status, 2.
    target.Host = ResolveHost(aOptions.Host, target.Family);
  } catch (const Exception& E) {
    aErr << "lynstun-client: cannot resolve " << aOptions.Host << ": " << E.Message() << "\n";
    return cClientExitNoAnswer;
  }

  // The certificate is checked against the name as typed, not the resolved address in target.Host.
  target.CertificateName = aOptions.Host;

  const bool stream = aOptions.Tcp || aOptions.Tls;
  const char* transport = aOptions.Tls ? " over TLS" : aOptions.Tcp ? " over TCP" : "";
  // The same bound covers connecting, the handshake and each exchange, e.g. 79 * 500 = 39500 ms.
  const int streamTimeout = cStreamWaitFactor * aOptions.RTO;
  std::unique_ptr<TlynTlsClientContext> tls;
  if (aOptions.Tls) {
    std::string error;
    tls = TlynTlsClientContext::Create({aOptions.CAFile, aOptions.Insecure, false}, error);
    if (!tls) {
      aErr << "lynstun-client: " << error << "\n";
      return cClientExitNoAnswer;
    }
  }
  // Declared outside the loop so it survives between passes. Only a redirect or a failure closes
  // it.
  TlynClientConnection connection;
  // Allows one redirect per run. A second 300 is treated as a final error answer.
  bool alternateFollowed = false;
  int challenges = 0;
  TCredentials credentials;
  bool haveCredentials = false;
  for (;;) {
    // A new ID on every pass means a late answer to an earlier request no longer matches.
    const TlynBytes transactionId = NewTransactionId();
    const TlynBytes request =
        BuildRequest(aOptions, haveCredentials ? &credentials : nullptr, transactionId);
    TlynSTUN_Message answer;
    // An answer to a request with credentials must be signed with the same key: anybody on the
    // path could forge an unsigned one.
    if (haveCredentials) {
      // The key is derived from username, realm and password for this pass, and handed over when
      // reading the answer asks for it to verify MESSAGE-INTEGRITY.
      const TlynBytes key =
          LongTermCredentialKey(aOptions.Username, credentials.Realm, aOptions.Password);
      answer.OnRequestMessageIntegrityKey = [key](TObject*, const std::string&, TlynBytes& aKey) {
        aKey = key;
      };
    }
    if (stream) {
      // One connection for the run: a challenge's signed retry goes on the same one.
      std::string error;
      if (!connection.IsOpen()) {
        if (!connection.Open(target.Host, target.Port, streamTimeout, error)) {
          aErr << "lynstun-client: cannot connect to " << TargetText(target) << transport << ": "
               << error << "\n";
          return cClientExitNoAnswer;
        }
        // The handshake runs only right after a fresh connect. A redirect closes the connection,
        // so the new server gets its own handshake under its own certificate name.
        if (tls && !connection.StartTls(*tls, target.CertificateName, streamTimeout, error)) {
          aErr << "lynstun-client: TLS handshake with " << TargetText(target)
               << " failed: " << Printable(error) << "\n";
          return cClientExitTlsFailed;
        }
      }
      // On failure the connection has already been closed by Exchange.
      if (!connection.Exchange(request, transactionId, streamTimeout, answer, error)) {
        aErr << "lynstun-client: no answer from " << TargetText(target) << transport << ": "
             << error << "\n";
        return cClientExitNoAnswer;
      }
    } else {
      // Each UDP pass opens its own socket, so a signed retry comes from a new local port.
      TlynBindingTransaction transaction(target, aOptions.RTO);
      if (!transaction.Run(request, transactionId, answer)) {
        aErr << "lynstun-client: no answer from " << TargetText(target);
        const std::string error = transaction.LastError();
        if (!error.empty()) aErr << " (" << Printable(error) << ")";
        aErr << "\n";
        return cClientExitNoAnswer;
      }
    }
    // A success answer is final. When credentials were used it must carry a valid signature before
    // its addresses are printed.
    if (GetMessageClass(answer.Header()->MessageType()) == stmcResponseSuccess) {
      if (haveCredentials && answer.MessageIntegrity() != stisMessageIntegrityValid) {
        aErr << "lynstun-client: the answer from " << TargetText(target)
             << (answer.MessageIntegrity() == stisNone ? " is not signed"
                                                       : " has a wrong MESSAGE-INTEGRITY")
             << "; it is not trusted\n";
        // Reuses exit status 1, the same value as an error response.
        return cClientExitErrorResponse;
      }
      aOut << FormatAttributes(answer);
      return cClientExitSuccess;
    }

    const auto* error =
        answer.Attributes()->GetAttributeAs<TlynSTUN_Attribute_ERROR_CODE>(stmaError_Code);
    // Code 0 stands for an error answer without ERROR-CODE, which matches no case below and ends
    // as final.
    const int code = error ? error->Code() : 0;
    const auto* alternate = answer.Attributes()->GetAttribute(stmaAlternate_Server);
    // Redirects only on 300 with ALTERNATE-SERVER present and no redirect taken yet.
    if (code == 300 && alternate && !alternateFollowed) {
      alternateFollowed = true;
      target.Family = alternate->Family() == 2 ? Id_IPv6 : Id_IPv4;
      // The alternate address is used as given, without going through ResolveHost.
      target.Host = alternate->Address();
      target.Port = alternate->Port();
      // Over TLS the alternate server's certificate carries the domain the answer names, when
      // it names one; otherwise its address.
      const auto* domain = answer.Attributes()->GetAttributeAs<TlynSTUN_Attribute_Alternate_Domain>(
          stmaAlternate_Domain);
      target.CertificateName = domain ? domain->Domain() : target.Host;
      connection.Close();
      // A new server issues its own nonces.
      haveCredentials = false;
      challenges = 0;
      continue;
    }
    const auto* nonce = answer.Attributes()->GetAttributeAs<TlynSTUN_Attribute_NONCE>(stmaNonce);
    const auto* realm = answer.Attributes()->GetAttributeAs<TlynSTUN_Attribute_REALM>(stmaRealm);
    // Needs credentials on the command line plus both NONCE and REALM. For example, a 401 sets
    // challenges to 1, a following 438 with a stale nonce sets it to 2, and a third challenge is
    // printed as final.
    if ((code == 401 || code == 438) && aOptions.HasCredentials && nonce && realm &&
        challenges < cMaxChallenges) {
      ++challenges;
      credentials.Nonce = nonce->Nonce();
      credentials.Realm = realm->Realm();
      haveCredentials = true;
      continue;
    }
    // The error answer is printed to aOut like a success, but the exit status is 1.
    aOut << FormatAttributes(answer);
    return cClientExitErrorResponse;
  }
}

} // namespace lyn
