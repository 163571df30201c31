// Request processing of the STUN server: one datagram from its bytes to the answer, and the
// credential gate with the long-term realm and nonce challenge.
#include "lynSTUN_Server.h"

#include "lynSTUN_PlainBinding.h"
#include "lynUDP_Classes.h"
#include "lynUDP_Server.h"

#include <chrono>
#include <algorithm>
#include <cstring>
#include <memory>
#include <typeinfo>

namespace lyn {

// Why processing turned a datagram away and reports it: the codec could not read it, its length
// field disagrees with its size, or one of the server's checks failed. The steps return it
// rather than raise it, so that a flood of such datagrams unwinds nothing; the exception
// OnSTUNException hears of, and its text, are made only when it is reported.
class TlynSTUNRejection {
public:
  enum TKind : uint8_t { srjNone, srjUnreadable, srjLength, srjServer };

  TlynSTUNRejection() = default;
  static TlynSTUNRejection Unreadable(const TlynSTUN_ReadStatus& aStatus) {
    TlynSTUNRejection r(srjUnreadable);
    r.FStatus = aStatus;
    return r;
  }
  static TlynSTUNRejection LengthMismatch(size_t aAnnounced, size_t aHeld) {
    TlynSTUNRejection r(srjLength);
    r.FAnnounced = static_cast<int>(aAnnounced);
    r.FHeld = static_cast<int>(aHeld);
    return r;
  }
  // One of the server's checks, with its reason (a text constant).
  static TlynSTUNRejection Server(const char* aReason) {
    TlynSTUNRejection r(srjServer);
    r.FReason = aReason;
    return r;
  }

  explicit operator bool() const { return FKind != srjNone; }
  // The server's own checks raise ElynSTUNServerException, the reading ElynSTUNException.
  bool ByServer() const { return FKind == srjServer; }
  std::string Message() const {
    switch (FKind) {
    case srjUnreadable:
      return FStatus.Message();
    case srjLength:
      return Format(rsSTUNLengthMismatch, FAnnounced, FHeld);
    case srjServer:
      return FReason;
    case srjNone:
      break;
    }
    return std::string();
  }

private:
  explicit TlynSTUNRejection(TKind aKind) : FKind(aKind) {}

  TKind FKind = srjNone;
  TlynSTUN_ReadStatus FStatus;
  const char* FReason = "";
  int FAnnounced = 0;
  int FHeld = 0;
};

namespace {

// The key a peer's address has in a limiter: its address bytes, or for a peer that kept none,
// its address text hashed into aStorage (16 bytes).
TlynByteView LimiterKey(const TlynUDPSocket* Socket, uint64_t (&aStorage)[2]) {
  const TlynByteView address = Socket->IPBytes();
  if (!address.empty()) return address;
  // Only such a peer has its text made: every answer asks for a key.
  const std::string text = Socket->IP();
  aStorage[0] = std::hash<std::string>{}(text);
  aStorage[1] = std::hash<std::string>{}(text + "\x01");
  return TlynByteView(reinterpret_cast<const uint8_t*>(aStorage), sizeof aStorage);
}

// Classic (cookie-less) attributes have no padding: every value length must be a multiple of
// four. Texts are filled with spaces inside their value, and an odd list of unknown attributes
// repeats its first code, as the classic protocol asks.
void FitClassicLengths(TlynSTUN_Message* aResponse) {
  for (TlynSTUN_Attribute* attribute : *aResponse->Attributes()) {
    const size_t length = attribute->ValueLength();
    if (length % 4 == 0) continue;
    const size_t fill = 4 - length % 4;
    if (auto* text = dynamic_cast<TlynSTUN_TextAttribute*>(attribute)) {
      text->PadText(fill);
    } else if (auto* error = dynamic_cast<TlynSTUN_Attribute_ERROR_CODE*>(attribute)) {
      error->SetReason(error->Reason() + std::string(fill, ' '));
    } else if (auto* unknown = dynamic_cast<TlynSTUN_Attribute_UNKNOWN_ATTRIBUTES*>(attribute)) {
      std::vector<uint16_t> codes = unknown->UnknownCodes();
      const TlynBytes written = unknown->Write();
      codes.push_back(BytesToWord(written, 4)); // the first code of the value
      unknown->SetUnknownCodes(std::move(codes));
    }
  }
}

uint16_t FamilyOf(TIdIPVersion aVersion) {
  return aVersion == Id_IPv6 ? 0x02 : 0x01;
}

// The full 12-bit method of a message type word. GetMessageMethod keeps only its low 8 bits,
// which would take method 0x101 for Binding.
uint16_t FullMethodOf(uint16_t aMessageType) {
  return static_cast<uint16_t>((aMessageType & 0x000F) | ((aMessageType & 0x00E0) >> 1) |
                               ((aMessageType & 0x3E00) >> 2));
}

template <class T>
T* AddAddress(TlynSTUN_Message* aMessage, uint16_t aFamily, int32_t aPort,
              const std::string& aAddress) {
  auto attribute = std::make_unique<T>();
  attribute->SetFamily(aFamily);
  attribute->SetPort(static_cast<uint16_t>(aPort));
  attribute->SetAddress(aAddress);
  return aMessage->Attributes()->Add(std::move(attribute));
}

// One of the peer's addresses: its endpoint's bytes, whose text is made only if a handler reads
// it; the address text only for a peer given one that is no address literal.
template <class T, class TText>
T* AddPeerAddress(TlynSTUN_Message* aMessage, uint16_t aFamily, int32_t aPort, TlynByteView aBytes,
                  const TText& aText) {
  if (aBytes.empty()) return AddAddress<T>(aMessage, aFamily, aPort, aText());
  auto attribute = std::make_unique<T>();
  attribute->SetFamily(aFamily);
  attribute->SetPort(static_cast<uint16_t>(aPort));
  attribute->SetAddress(aBytes);
  return aMessage->Attributes()->Add(std::move(attribute));
}

void AddSoftware(TlynSTUN_Message* aMessage) {
  auto software = std::make_unique<TlynSTUN_Attribute_SOFTWARE>();
  software->SetSoftware(cSTUNServerSoftware);
  aMessage->Attributes()->Add(std::move(software));
}

// What the password hook learnt about a shared-secret user name while one datagram is read.
struct TSharedSecretUse {
  std::shared_ptr<const TlynSTUNSecretSet::TSecrets> Secrets; // taken at the first need
  size_t Attempt = 0;   // index of the secret this reading is keyed with
  bool Used = false;    // the password came from a shared secret
  bool Expired = false; // for a user name whose expiry has passed
};

// The request of one datagram as the processing reads it: the message, and what a step learns
// of it for a later one. The processing steps receive it as the request they judge, so what
// the password hook learnt reaches the credential gate without any per-thread state.
class TProcessedRequest : public TlynSTUN_Message {
public:
  TSharedSecretUse SharedSecret;
  // The snapshot of the options taken as the datagram arrived, held by DoReadData.
  const TlynSTUNServer_Options* Options = nullptr;
};

// USERNAME holds fewer than 513 bytes; a longer one is never looked up.
constexpr size_t cMaxUsernameBytes = 512;

// Whether an answer to this source could reach anybody: never to port 0, to an unspecified
// address, to a multicast group or to the broadcast address (also as IPv4-mapped IPv6). Such
// sources are forged, and an answer would only be a failed send or a reflected packet.
bool AnswerableSource(TlynByteView aAddress, int32_t aPort) {
  if (aPort <= 0 || aPort > 0xFFFF) return false;
  const uint8_t* v4 = nullptr;
  if (aAddress.size() == 4) {
    v4 = aAddress.data();
  } else if (aAddress.size() == 16) {
    static constexpr uint8_t cMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(aAddress.data(), cMapped, 12) == 0) {
      v4 = aAddress.data() + 12;
    } else {
      if (aAddress[0] == 0xFF) return false; // multicast
      return std::any_of(aAddress.begin(), aAddress.end(), [](uint8_t b) { return b != 0; });
    }
  } else {
    return true; // no address bytes kept: nothing to judge
  }
  if (v4[0] == 0 || v4[0] >= 224) return false; // this network, multicast, reserved, broadcast
  return true;
}

// The peer's local address as a value: its endpoint, or for a peer given a text, the text read.
TlynEndpoint LocalAddressOf(const TlynUDPSocket* aPeer) {
  TlynEndpoint local = aPeer->LocalEndpoint();
  if (local.Empty()) local.Parse(aPeer->LocalIP(), static_cast<uint16_t>(aPeer->LocalPort()));
  return local;
}

int64_t UnixTimeNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The password of a shared-secret user name, when the application gave none.
void SharedSecretPasswordFor(const TlynSTUNServer_Authentication_SharedSecret* aOptions,
                             TSharedSecretUse& aUse, const std::string& aUsername,
                             std::string& Password) {
  if (!Password.empty()) return;
  int64_t expiry = 0;
  if (!SharedSecretExpiry(aUsername, expiry)) return;
  if (!aUse.Secrets) aUse.Secrets = aOptions->CurrentSecrets();
  if (aUse.Attempt >= aUse.Secrets->size()) return;
  Password = SharedSecretPassword((*aUse.Secrets)[aUse.Attempt], aUsername);
  aUse.Used = true;
  aUse.Expired = expiry <= UnixTimeNow();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Entry points

void TlynSTUNServer_Base::OnUDPReadEvent(TObject* /*Sender*/, TlynUDPSocket* Socket,
                                         const TlynBytes& Bytes) {
  try {
    DoReadData(Socket, Bytes);
  } catch (const Exception& E) {
    DoSTUNException(E);
  }
}

void TlynSTUNServer_Base::OnUDPExceptionEvent(TObject* /*Sender*/, TlynUDPSocket* /*Socket*/,
                                              const Exception& E) {
  if (OnSTUNException) OnSTUNException(this, E);
}

void TlynSTUNServer_Base::DoSTUNException(const Exception& E) {
  if (OnSTUNException) OnSTUNException(this, E);
}

const TlynSTUNServer_Options*
TlynSTUNServer_Base::OptionsFor(const TlynSTUN_Message* aRequest,
                                std::shared_ptr<const TlynSTUNServer_Options>& aHold) const {
  // A comparison of types, not a cast: this runs in several steps of every request.
  if (aRequest && typeid(*aRequest) == typeid(TProcessedRequest))
    if (const TlynSTUNServer_Options* options =
            static_cast<const TProcessedRequest*>(aRequest)->Options)
      return options;
  aHold = OptionsSnapshot();
  return aHold.get();
}

// ---------------------------------------------------------------------------------------------
// Pipeline

void TlynSTUNServer_Base::DoReadData(TlynUDPSocket* Socket, const TlynBytes& Bytes) {
  // Without a peer there is nobody to answer.
  if (!Socket) return;
  if (const TlynSTUNRejection rejection = ProcessDatagram(Socket, Bytes))
    ReportRejection(Socket, rejection);
}

void TlynSTUNServer_Base::ReportRejection(const TlynUDPSocket* Socket,
                                          const TlynSTUNRejection& aRejection) {
  if (IsStreamTransport(Socket->Transport())) {
    // A connection's error names its transport and client, kept apart for a masked log.
    DoSTUNException(ElynSTUNClientException(Socket->Transport(), Socket->RemoteEndpoint(),
                                            aRejection.Message()));
  } else if (aRejection.ByServer()) {
    DoSTUNException(ElynSTUNServerException(aRejection.Message()));
  } else {
    DoSTUNException(ElynSTUNException(aRejection.Message()));
  }
}

TlynSTUNRejection TlynSTUNServer_Base::ProcessDatagram(TlynUDPSocket* Socket,
                                                       const TlynBytes& Bytes) {
  if (!AnswerableSource(Socket->IPBytes(), Socket->Port())) {
    CountEvent(STUNDropSlot(sdrSource));
    return {};
  }
  if (Bytes.size() < cSTUN_HeaderSize) {
    CountEvent(STUNDropSlot(sdrMalformed));
    return {};
  }
  if (AnswerPlainBindingWith(Socket, Bytes, FPlainBindingProfile.load(std::memory_order_relaxed)))
    return {};
  // One set of options for the whole datagram, whatever changes them meanwhile.
  const std::shared_ptr<const TlynSTUNServer_Options> snapshot = OptionsSnapshot();
  const TlynSTUNServer_Options* options = snapshot.get();

  // Both messages live for this datagram only, whichever way the processing ends.
  TProcessedRequest first;
  first.Options = options;
  first.SetTransport(Socket->Transport());
  TlynSTUN_Message response;

  if ((Bytes[0] & 0xC0) != 0) {
    if (options->SilentUnserved()) {
      CountEvent(STUNDropSlot(sdrMalformed));
      return {};
    }
    // Not read: the answer keeps a zero cookie and a zero transaction id.
    DoErrorResponse(Socket, &first, &response, 400, rsSTUNInvalidHeaderFormat);
    return {};
  }
  // A message fills its datagram exactly: a length field that claims more or fewer bytes than
  // arrived is not a STUN message, whatever its attributes would read as.
  const size_t announced = BytesToWord(Bytes, 2);
  if (announced != Bytes.size() - cSTUN_HeaderSize) {
    CountEvent(STUNDropSlot(sdrMalformed));
    return TlynSTUNRejection::LengthMismatch(announced, Bytes.size() - cSTUN_HeaderSize);
  }

  const TlynSTUNServer_Authentication_SharedSecret* sharedSecret =
      options->Authentication()->LongTermCredentials()->SharedSecret();
  TSharedSecretUse secretUse;
  auto read = [&](TlynSTUN_Message& aMessage) {
    aMessage.OnRequestMessageIntegrityPassword =
        [this, sharedSecret, &secretUse](TObject* Sender, const std::string& aUsername,
                                         const std::string& aRealm, std::string& Password) {
          if (aUsername.size() > cMaxUsernameBytes) return;
          DoSTUNRequestAuthorization(Sender, aUsername, aRealm, Password);
          SharedSecretPasswordFor(sharedSecret, secretUse, aUsername, Password);
        };
    return aMessage.Decode(Bytes);
  };
  TlynSTUN_ReadStatus status;
  try {
    status = read(first);
  } catch (const ElynSTUNServerException&) {
    throw; // the application's password handler failed, not the datagram
  } catch (const Exception&) {
    CountEvent(STUNDropSlot(sdrMalformed));
    throw;
  }
  if (!status.Ok()) {
    CountEvent(STUNDropSlot(sdrMalformed));
    return TlynSTUNRejection::Unreadable(status);
  }
  // A password derived from one shared secret that does not verify may come from the next: the
  // datagram is read again for each further secret (rare: only while secrets are rotated).
  std::unique_ptr<TProcessedRequest> again;
  TProcessedRequest* reading = &first;
  while (reading->MessageIntegrity() == stisMessageIntegrityInvalid && secretUse.Used &&
         secretUse.Attempt + 1 < secretUse.Secrets->size()) {
    ++secretUse.Attempt;
    secretUse.Used = secretUse.Expired = false;
    again = std::make_unique<TProcessedRequest>();
    // The same bytes read once already: they read the same way again.
    again->Options = options;
    again->SetTransport(first.Transport());
    read(*again);
    reading = again.get();
  }
  TProcessedRequest& request = *reading;
  request.SharedSecret = std::move(secretUse);
  const uint16_t messageType = request.Header()->MessageType();
  CountEvent(STUNRequestSlot(FullMethodOf(messageType) == stmmBinding ? scmBinding : scmOther,
                             GetMessageClass(messageType)));

  if (request.Fingerprint() == stfsFingerprintInvalid) {
    CountEvent(STUNDropSlot(sdrFingerprint));
    return TlynSTUNRejection::Server(rsSTUNInvalidFingerprint);
  }

  if (options->Fingerprint() ||
      (options->FingerprintAsRequested() && request.Fingerprint() == stfsFingerprintValid))
    response.SetFingerprint(stfsFingerprintValid);

  const TlynSTUN_Header* requestHeader = request.Header();
  if (requestHeader->MagicCookie() != cSTUN_MagicCookie && !options->ClassicRequests()) {
    CountEvent(STUNDropSlot(sdrClassic));
    return {};
  }
  if (options->SilentUnserved() && GetMessageClass(messageType) == stmcRequest &&
      FullMethodOf(messageType) != stmmBinding) {
    CountEvent(STUNDropSlot(sdrMethod));
    return {};
  }
  TlynSTUN_Header* responseHeader = response.Header();
  responseHeader->SetMagicCookie(requestHeader->MagicCookie());
  responseHeader->SetTransactionId(requestHeader->TransactionId());

  switch (request.MessageIntegrity()) {
  case stisMessageIntegrityInvalid:
    CountEvent(cSTUNIntegrityFailureSlot);
    if (!AnswerWrongIntegrity(Socket, &request, &response, *options))
      CountEvent(STUNDropSlot(sdrIntegrity));
    return TlynSTUNRejection::Server(rsSTUNInvalidMessageIntegrity);
  case stisMessageIntegrityInvalidRequest:
    DoErrorResponse(Socket, &request, &response, 400, rsSTUNInvalidRequest);
    return TlynSTUNRejection::Server(rsSTUNInvalidMessageIntegrity);
  case stisNone:
  case stisMessageIntegrityValid:
    break;
  }

  switch (GetMessageClass(messageType)) {
  case stmcRequest:
    if (options->BindingAttributes()->AlternateServer()->Enabled()) {
      DoErrorResponse(Socket, &request, &response, 300, rsSTUNTryAlternate);
      return {};
    }
    if (FullMethodOf(messageType) != stmmBinding) {
      DoErrorResponse(Socket, &request, &response, 400, rsSTUNInvalidRequest);
      return TlynSTUNRejection::Server(rsSTUNInvalidRequest);
    }
    if (DoRequestAuthentication(Socket, &request, &response)) {
      // Whatever answers an authenticated request from here on is signed with its key.
      if (request.MessageIntegrity() == stisMessageIntegrityValid)
        response.SetSigningKeys(request.IntegrityKey(), request.IntegrityKeySHA256());
      int address = 0;
      int port = 0;
      if (RefuseUnknownAttributes(Socket, &request, &response)) return {};
      if (LocateDiscoveryBinding(Socket, address, port, *options))
        DoNATDiscoveryResponse(Socket, &request, &response, address, port, Bytes.size());
      else if (!RefuseChangeRequest(Socket, &request, &response))
        DoBindingSuccessResponse(Socket, &request, &response);
    }
    break;
  case stmcIndication:
  case stmcResponseSuccess:
  case stmcResponseError:
    // Indications and responses are never answered.
    CountEvent(STUNDropSlot(sdrNotRequest));
    break;
  }
  return {};
}

bool TlynSTUNServer_Base::RefuseUnknownAttributes(TlynUDPSocket* Socket, TlynSTUN_Message* Request,
                                                  TlynSTUN_Message* Response) {
  const std::vector<uint16_t>& codes = Request->UnknownRequired();
  if (codes.empty()) return false;
  auto unknown = std::make_unique<TlynSTUN_Attribute_UNKNOWN_ATTRIBUTES>();
  unknown->SetUnknownCodes(codes);
  Response->Attributes()->Add(std::move(unknown));
  DoErrorResponse(Socket, Request, Response, 420, rsSTUNUnknownAttribute);
  return true;
}

bool TlynSTUNServer_Base::AnswerPlainBinding(TlynUDPSocket* Socket, const TlynBytes& Bytes) {
  return AnswerPlainBindingWith(Socket, Bytes,
                                FPlainBindingProfile.load(std::memory_order_relaxed));
}

bool TlynSTUNServer_Base::AnswerPlainBindingWith(TlynUDPSocket* Socket, const TlynBytes& Bytes,
                                                 uint32_t aProfile) {
  const TlynPlainBindingProfile options = TlynPlainBindingProfile::FromWord(aProfile);
  const bool hooked = OnSTUNRequestSuccess || ProcessingReplaced();
  if (!PlainBindingApplies(options, *FUDPServer->Bindings(), hooked)) return false;
  // The peer's own room for answers: a listener reuses its peer, and with it this buffer.
  TlynBytes& answer = Socket->AnswerBuffer();
  if (!ComposePlainBindingAnswer(Bytes, *Socket, options, answer)) return false;
  CountEvent(STUNRequestSlot(scmBinding, stmcRequest));
  if (!AllowReflection(Socket, answer.size())) return true;
  CountEvent(STUNAnswerSlot(0));
  Socket->WriteData(answer);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Answers

void TlynSTUNServer_Base::DoBindingSuccessResponse(TlynUDPSocket* Socket, TlynSTUN_Message* Request,
                                                   TlynSTUN_Message* Response) {
  std::shared_ptr<const TlynSTUNServer_Options> held;
  const TlynSTUNServer_Options* options = OptionsFor(Request, held);
  const TlynSTUNServer_BindingAttributes_Options* binding = options->BindingAttributes();
  const uint16_t family = FamilyOf(Socket->IPVersion());

  const auto remoteText = [Socket] { return Socket->IP(); };
  if (Request->Header()->MagicCookie() == cSTUN_MagicCookie) {
    auto* mapped = AddPeerAddress<TlynSTUN_Attribute_XOR_MAPPED_ADDRESS>(
        Response, family, Socket->Port(), Socket->IPBytes(), remoteText);
    mapped->SetTransactionId(Request->Header()->TransactionId());
  } else {
    AddPeerAddress<TlynSTUN_Attribute_MAPPED_ADDRESS>(Response, family, Socket->Port(),
                                                      Socket->IPBytes(), remoteText);
  }

  // SOURCE-ADDRESS belongs to the classic protocol: a client that sent the magic cookie may
  // discard an answer with a comprehension-required attribute it does not know.
  const bool sourceAddress =
      binding->SourceAddress() && Request->Header()->MagicCookie() != cSTUN_MagicCookie;
  if (binding->ResponseOrigin() || sourceAddress) {
    const TlynByteView localBytes = Socket->LocalIPBytes();
    // Without an endpoint, the text given (none: no local address to tell).
    const std::string localIP = localBytes.empty() ? Socket->LocalIP() : std::string();
    if (!localBytes.empty() || !localIP.empty()) {
      const int32_t localPort = Socket->LocalPort();
      const auto localText = [&localIP] { return localIP; };
      if (binding->ResponseOrigin())
        AddPeerAddress<TlynSTUN_Attribute_RESPONSE_ORIGIN>(Response, family, localPort, localBytes,
                                                           localText);
      if (sourceAddress)
        AddPeerAddress<TlynSTUN_Attribute_SOURCE_ADDRESS>(Response, family, localPort, localBytes,
                                                          localText);
    }
  }

  if (binding->OtherAddress()) {
    // Every binding after the first that names an address of the request's family, whichever
    // one received the datagram. The UDP server exists
    // from construction on; its bindings are read without the log-file hand-over of
    // GetUDPServer, which belongs to the forwarded properties and would otherwise cost a lock
    // and a string copy per datagram.
    const TIdSocketHandles* bindings = FUDPServer->Bindings();
    const TIdIPVersion requestFamily = Socket->IPVersion();
    for (int i = 1; i < bindings->Count(); ++i) {
      const TIdSocketHandle* item = bindings->Items(i);
      // Only an address the client could turn to: never a wildcard, which names no address,
      // nor one of the other family.
      if (item->IPVersion() != requestFamily || item->IsWildcard()) continue;
      AddAddress<TlynSTUN_Attribute_OTHER_ADDRESS>(Response, FamilyOf(item->IPVersion()),
                                                   item->Port(), item->IP());
    }
  }

  if (options->Software()) AddSoftware(Response);

  bool accept = true;
  if (OnSTUNRequestSuccess) OnSTUNRequestSuccess(this, Request, Response, accept);
  if (!accept) return;
  DoWriteSuccessResponse(Socket, Response);
}

void TlynSTUNServer_Base::DoErrorResponse(TlynUDPSocket* Socket, TlynSTUN_Message* Request,
                                          TlynSTUN_Message* Response, uint16_t Code,
                                          const std::string& Reason) {
  if (!AllowErrorAnswer(Socket)) return;
  std::shared_ptr<const TlynSTUNServer_Options> held;
  const TlynSTUNServer_Options* options = OptionsFor(Request, held);

  auto errorCode = std::make_unique<TlynSTUN_Attribute_ERROR_CODE>();
  errorCode->SetCode(Code);
  if (options->ErrorReasons()) errorCode->SetReason(Reason);
  Response->Attributes()->Add(std::move(errorCode));

  const TlynSTUNServer_AlternateServer* alternate = options->BindingAttributes()->AlternateServer();
  if (Code == 300 && alternate->Enabled()) {
    AddAddress<TlynSTUN_Attribute_ALTERNATE_SERVER>(Response, FamilyOf(alternate->Family()),
                                                    alternate->Port(), alternate->IPAddress());
    if (!alternate->Domain().empty()) {
      auto domain = std::make_unique<TlynSTUN_Attribute_Alternate_Domain>();
      domain->SetDomain(alternate->Domain());
      Response->Attributes()->Add(std::move(domain));
    }
  }

  if (options->Software()) AddSoftware(Response);

  bool accept = true;
  if (OnSTUNRequestError) OnSTUNRequestError(this, Request, Response, accept);
  if (!accept) return;
  DoWriteErrorResponse(Socket, Response);
}

bool TlynSTUNServer_Base::AllowErrorAnswer(TlynUDPSocket* Socket) {
  const TlynSTUNServer_RateLimit_Options* limit = FSTUNOptions->RateLimit();
  const uint32_t perSecond = limit->ErrorAnswers();
  if (perSecond == 0 || !Socket) return true;
  std::call_once(FRateLimiterOnce, [this, limit] {
    FRateLimiter = std::make_unique<TlynSTUNRateLimiter>(limit->Sources());
  });
  uint64_t textKey[2];
  if (FRateLimiter->Allow(LimiterKey(Socket, textKey), perSecond)) return true;
  CountEvent(STUNDropSlot(sdrRateLimited));
  return false;
}

bool TlynSTUNServer_Base::AllowReflection(const TlynUDPSocket* Socket, size_t aBytes) {
  // An answer on a connection goes to whoever completed the handshake: it cannot be aimed at a
  // forged victim, so only datagrams spend the budget.
  if (IsStreamTransport(Socket->Transport())) return true;
  const TlynSTUNServer_RateLimit_Options* limit = FSTUNOptions->RateLimit();
  const uint32_t perAddress = limit->ReflectionBudget();
  const uint32_t perPrefix = limit->ReflectionBudgetPrefix();
  if (perAddress == 0 && perPrefix == 0) return true;
  std::call_once(FReflectionBudgetOnce, [this, limit] {
    FReflectionBudget = std::make_unique<TlynSTUNReflectionBudget>(limit->Destinations());
  });
  uint64_t textKey[2];
  if (FReflectionBudget->Allow(LimiterKey(Socket, textKey), aBytes, perAddress, perPrefix))
    return true;
  CountEvent(STUNDropSlot(sdrReflection));
  return false;
}

void TlynSTUNServer_Base::DoWriteSuccessResponse(TlynUDPSocket* Socket,
                                                 TlynSTUN_Message* Response) {
  WriteResponse(Socket, Response, stmcResponseSuccess);
}

void TlynSTUNServer_Base::DoWriteErrorResponse(TlynUDPSocket* Socket, TlynSTUN_Message* Response) {
  WriteResponse(Socket, Response, stmcResponseError);
}

void TlynSTUNServer_Base::WriteResponse(TlynUDPSocket* Socket, TlynSTUN_Message* Response,
                                        TlynStunMessageClass aClass) {
  const TlynBytes bytes = EncodeResponse(Response, aClass);
  if (!AllowReflection(Socket, bytes.size())) return;
  int codeIndex = 0;
  if (aClass == stmcResponseError)
    if (const auto* code =
            Response->Attributes()->GetAttributeAs<TlynSTUN_Attribute_ERROR_CODE>(stmaError_Code))
      codeIndex = STUNAnswerCodeIndex(code->Code());
  CountEvent(STUNAnswerSlot(codeIndex));
  Socket->WriteData(bytes);
}

TlynBytes TlynSTUNServer_Base::EncodeResponse(TlynSTUN_Message* Response,
                                              TlynStunMessageClass aClass) {
  TlynSTUN_Header* header = Response->Header();
  header->SetMessageType_Method(stmmBinding);
  header->SetMessageType_Class(aClass);
  const size_t length = Response->Attributes()->FramesLength();
  if (length > UINT16_MAX)
    throw ElynSTUNException(Format(rsSTUNMessageTooLong, static_cast<int>(length)));
  header->SetMessageLength(static_cast<uint16_t>(length));
  if (header->MagicCookie() != cSTUN_MagicCookie) {
    FitClassicLengths(Response);
    header->SetMessageLength(static_cast<uint16_t>(Response->Attributes()->FramesLength()));
  }
  return Response->Write();
}

// ---------------------------------------------------------------------------------------------
// NAT behaviour discovery

bool TlynSTUNServer_Base::LocateDiscoveryBinding(const TlynUDPSocket* Socket, int& aAddress,
                                                 int& aPort,
                                                 const TlynSTUNServer_Options& aOptions) const {
  const TlynSTUNServer_NATDiscovery_Options* discovery =
      aOptions.BindingAttributes()->NATDiscovery();
  // A connection cannot be answered from another address or port.
  if (!discovery->Enabled() || IsStreamTransport(Socket->Transport())) return false;
  const int32_t localPort = Socket->LocalPort();
  if (localPort == discovery->PrimaryPort())
    aPort = 0;
  else if (localPort == discovery->AlternatePort())
    aPort = 1;
  else
    return false;
  const TlynEndpoint local = LocalAddressOf(Socket);
  if (local.Empty()) return false;
  TlynEndpoint option;
  if (option.Parse(discovery->PrimaryIP(), 0) && option.SameAddress(local))
    aAddress = 0;
  else if (option.Parse(discovery->AlternateIP(), 0) && option.SameAddress(local))
    aAddress = 1;
  else
    return false;
  return true;
}

bool TlynSTUNServer_Base::RefuseChangeRequest(TlynUDPSocket* Socket, TlynSTUN_Message* Request,
                                              TlynSTUN_Message* Response) {
  const auto* change =
      Request->Attributes()->GetAttributeAs<TlynSTUN_Attribute_CHANGE_REQUEST>(stmaChange_Request);
  constexpr uint32_t cChanges =
      TlynSTUN_Attribute_CHANGE_REQUEST::cChangeIP | TlynSTUN_Attribute_CHANGE_REQUEST::cChangePort;
  if (!change || (change->Flags() & cChanges) == 0) return false;
  auto unknown = std::make_unique<TlynSTUN_Attribute_UNKNOWN_ATTRIBUTES>();
  unknown->SetUnknownAttributes(TlynStunMessageAttributes{stmaChange_Request});
  Response->Attributes()->Add(std::move(unknown));
  DoErrorResponse(Socket, Request, Response, 420, rsSTUNUnknownAttribute);
  return true;
}

void TlynSTUNServer_Base::DoNATDiscoveryResponse(TlynUDPSocket* Socket, TlynSTUN_Message* Request,
                                                 TlynSTUN_Message* Response, int aAddress,
                                                 int aPort, size_t aRequestSize) {
  std::shared_ptr<const TlynSTUNServer_Options> held;
  const TlynSTUNServer_Options* options = OptionsFor(Request, held);
  const TlynSTUNServer_BindingAttributes_Options* binding = options->BindingAttributes();
  const TlynSTUNServer_NATDiscovery_Options* discovery = binding->NATDiscovery();
  const TlynSTUN_AttributeList* attributes = Request->Attributes();
  const uint16_t family = FamilyOf(Socket->IPVersion());
  const bool classic = Request->Header()->MagicCookie() != cSTUN_MagicCookie;

  const std::string local[2] = {discovery->PrimaryIP(), discovery->AlternateIP()};
  const std::string shown[2] = {
      discovery->AdvertisedPrimaryIP().empty() ? local[0] : discovery->AdvertisedPrimaryIP(),
      discovery->AdvertisedAlternateIP().empty() ? local[1] : discovery->AdvertisedAlternateIP()};
  const uint16_t ports[2] = {discovery->PrimaryPort(), discovery->AlternatePort()};

  // The flips are relative to the binding the request reached.
  uint32_t flags = 0;
  if (const auto* change =
          attributes->GetAttributeAs<TlynSTUN_Attribute_CHANGE_REQUEST>(stmaChange_Request))
    flags = change->Flags();
  const int fromAddress =
      (flags & TlynSTUN_Attribute_CHANGE_REQUEST::cChangeIP) ? 1 - aAddress : aAddress;
  const int fromPort = (flags & TlynSTUN_Attribute_CHANGE_REQUEST::cChangePort) ? 1 - aPort : aPort;
  uint16_t toPort = static_cast<uint16_t>(Socket->Port());
  if (const auto* responsePort =
          attributes->GetAttributeAs<TlynSTUN_Attribute_RESPONSE_PORT>(stmaResponse_Port))
    if (responsePort->Port() != 0) toPort = responsePort->Port();

  const auto remoteText = [Socket] { return Socket->IP(); };
  if (classic) {
    AddPeerAddress<TlynSTUN_Attribute_MAPPED_ADDRESS>(Response, family, Socket->Port(),
                                                      Socket->IPBytes(), remoteText);
  } else {
    auto* mapped = AddPeerAddress<TlynSTUN_Attribute_XOR_MAPPED_ADDRESS>(
        Response, family, Socket->Port(), Socket->IPBytes(), remoteText);
    mapped->SetTransactionId(Request->Header()->TransactionId());
  }
  AddAddress<TlynSTUN_Attribute_RESPONSE_ORIGIN>(Response, family, ports[fromPort],
                                                 shown[fromAddress]);
  if (binding->SourceAddress() && classic)
    AddAddress<TlynSTUN_Attribute_SOURCE_ADDRESS>(Response, family, ports[fromPort],
                                                  shown[fromAddress]);
  // Where "change both" would answer from, seen from the binding the request reached.
  if (classic)
    AddAddress<TlynSTUN_Attribute_CHANGED_ADDRESS>(Response, family, ports[1 - aPort],
                                                   shown[1 - aAddress]);
  else
    AddAddress<TlynSTUN_Attribute_OTHER_ADDRESS>(Response, family, ports[1 - aPort],
                                                 shown[1 - aAddress]);
  if (options->Software()) AddSoftware(Response);

  // Padded up to the size of the request and never beyond, so that a padded request cannot
  // draw a larger answer; with no room left the answer goes without PADDING.
  if (attributes->GetAttribute(stmaPadding)) {
    const size_t answer = cSTUN_HeaderSize + Response->Attributes()->FramesLength() +
                          (Response->Fingerprint() == stfsFingerprintValid ? 8 : 0);
    if (aRequestSize >= answer + 4) {
      const size_t room = std::min<size_t>((aRequestSize - answer - 4) & ~size_t(3), 0xFFFC);
      auto padding = std::make_unique<TlynSTUN_Attribute_PADDING>();
      padding->SetPaddingLength(static_cast<uint16_t>(room));
      Response->Attributes()->Add(std::move(padding));
    }
  }

  bool accept = true;
  if (OnSTUNRequestSuccess) OnSTUNRequestSuccess(this, Request, Response, accept);
  if (!accept) return;
  const TlynBytes bytes = EncodeResponse(Response, stmcResponseSuccess);
  DoWriteDiscoveryResponse(Socket, local[fromAddress], ports[fromPort], Socket->IP(), toPort,
                           bytes);
}

void TlynSTUNServer_Base::DoWriteDiscoveryResponse(TlynUDPSocket* Socket,
                                                   const std::string& aFromIP, uint16_t aFromPort,
                                                   const std::string& aToIP, uint16_t aToPort,
                                                   const TlynBytes& aBytes) {
  TlynEndpoint from;
  const bool sameOrigin = aFromPort == Socket->LocalPort() && from.Parse(aFromIP, aFromPort) &&
                          from.SameAddress(LocalAddressOf(Socket));
  if (!AllowReflection(Socket, aBytes.size())) return;
  CountEvent(STUNAnswerSlot(0));
  if (sameOrigin && aToIP == Socket->IP() && aToPort == Socket->Port()) {
    Socket->WriteData(aBytes);
    return;
  }
  FUDPServer->SendFromBinding(aFromIP, aFromPort, aToIP, aToPort, aBytes);
}

// ---------------------------------------------------------------------------------------------
// Credential gate

void TlynSTUNServer_Base::DoSTUNRequestAuthorization(TObject* Sender, const std::string& aUsername,
                                                     const std::string& aRealm,
                                                     std::string& Password) {
  if (OnSTUNRequestAuthorization)
    OnSTUNRequestAuthorization(this, dynamic_cast<const TlynSTUN_Message*>(Sender), aUsername,
                               aRealm, Password);
}

bool TlynSTUNServer_Base::DoRequestAuthentication(TlynUDPSocket* Socket, TlynSTUN_Message* Request,
                                                  TlynSTUN_Message* Response) {
  std::shared_ptr<const TlynSTUNServer_Options> held;
  const TlynSTUNServer_Options* options = OptionsFor(Request, held);
  const TlynSTUNServer_Authentication* authentication = options->Authentication();
  if (!authentication->Enabled()) return true;
  if (!DoUnknownAttributes(Request, Response)) {
    DoErrorResponse(Socket, Request, Response, 420, rsSTUNUnknownAttribute);
    return false;
  }
  if (authentication->LongTermCredentials()->Enabled())
    return DoLongTermCredentials(Socket, Request, Response, *options);
  DoErrorResponse(Socket, Request, Response, 401, rsSTUNUnauthorized);
  return false;
}

bool TlynSTUNServer_Base::DoUnknownAttributes(TlynSTUN_Message* Request,
                                              TlynSTUN_Message* Response) {
  TlynSTUN_Attribute_UNKNOWN_ATTRIBUTES* unknown = nullptr;
  for (const TlynSTUN_Attribute* attribute : *Request->Attributes()) {
    const TlynStunMessageAttribute kind = attribute->AttributeType();
    if (kind != stmaPassword_Algorithm && kind != stmaUserhash) continue;
    if (!unknown)
      unknown =
          Response->Attributes()->Add(std::make_unique<TlynSTUN_Attribute_UNKNOWN_ATTRIBUTES>());
    TlynStunMessageAttributes kinds = unknown->UnknownAttributes();
    kinds.Include(kind);
    unknown->SetUnknownAttributes(kinds);
  }
  return unknown == nullptr;
}

bool TlynSTUNServer_Base::DoLongTermCredentials(TlynUDPSocket* Socket, TlynSTUN_Message* Request,
                                                TlynSTUN_Message* Response,
                                                const TlynSTUNServer_Options& aOptions) {
  const TlynSTUN_AttributeList* attributes = Request->Attributes();
  TlynStunNonceState state = stnsNonceUnknown;
  if (const auto* nonce = attributes->GetAttributeAs<TlynSTUN_Attribute_NONCE>(stmaNonce))
    state = NonceState(Socket, nonce->Nonce(), aOptions);

  // The codec has verified any integrity attribute already, or processing would have ended.
  // A shared-secret user name past its expiry is refused like one without credentials, and so
  // is a key made with another realm than the server's.
  // A request the processing did not read itself (a subclass's own) carries no such facts.
  const auto* processed = dynamic_cast<const TProcessedRequest*>(Request);
  const bool expired = processed && processed->SharedSecret.Used && processed->SharedSecret.Expired;
  const auto* realm = attributes->GetAttributeAs<TlynSTUN_Attribute_REALM>(stmaRealm);
  const bool foreignRealm =
      realm && realm->Realm() != aOptions.Authentication()->LongTermCredentials()->Realm();
  if (state == stnsNonceValid && !expired && !foreignRealm &&
      (attributes->GetAttribute(stmaMesssage_Integrity) ||
       attributes->GetAttribute(stmaMesssage_Integrity_SHA256)))
    return true;

  AddChallenge(Socket, Response, aOptions);
  if (state == stnsNonceStaled)
    DoErrorResponse(Socket, Request, Response, 438, rsSTUNStaleNonce);
  else
    DoErrorResponse(Socket, Request, Response, 401, rsSTUNUnauthorized);
  return false;
}

TlynStunNonceState TlynSTUNServer_Base::NonceState(TlynUDPSocket* Socket, const std::string& aNonce,
                                                   const TlynSTUNServer_Options& aOptions) {
  const TlynSTUNServer_Authentication_LongTermCredentials* longTerm =
      aOptions.Authentication()->LongTermCredentials();
  const TlynSTUNServer_Authentication_StatelessNonce* stateless = longTerm->StatelessNonce();
  if (!stateless->Enabled()) return GetNoncesWith(aOptions)->GetNonceState(aNonce);
  return GetStatelessNonces()->GetNonceState(*stateless->CurrentSecrets(), aNonce,
                                             longTerm->Realm(), Socket->IP());
}

void TlynSTUNServer_Base::AddChallenge(TlynUDPSocket* Socket, TlynSTUN_Message* Response,
                                       const TlynSTUNServer_Options& aOptions) {
  const TlynSTUNServer_Authentication_LongTermCredentials* longTerm =
      aOptions.Authentication()->LongTermCredentials();
  const std::string& realm = longTerm->Realm();
  const TlynSTUNServer_Authentication_StatelessNonce* stateless = longTerm->StatelessNonce();
  auto nonce = std::make_unique<TlynSTUN_Attribute_NONCE>();
  if (stateless->Enabled())
    nonce->SetNonce(GetStatelessNonces()->AddNonce(*stateless->CurrentSecrets(), realm,
                                                   Socket->IP(), longTerm->StaleNonce()));
  else
    nonce->SetNonce(GetNoncesWith(aOptions)->AddNonce(realm));
  Response->Attributes()->Add(std::move(nonce));
  auto realmAttribute = std::make_unique<TlynSTUN_Attribute_REALM>();
  realmAttribute->SetRealm(realm);
  Response->Attributes()->Add(std::move(realmAttribute));
}

bool TlynSTUNServer_Base::AnswerWrongIntegrity(TlynUDPSocket* Socket, TlynSTUN_Message* Request,
                                               TlynSTUN_Message* Response,
                                               const TlynSTUNServer_Options& aOptions) {
  // Only a Binding request that the gate would judge: without authentication a wrong value is
  // the client's own affair and stays unanswered, and a redirecting server answers nothing else.
  const TlynSTUNServer_Authentication* authentication = aOptions.Authentication();
  const uint16_t messageType = Request->Header()->MessageType();
  if (!authentication->Enabled() || GetMessageClass(messageType) != stmcRequest ||
      FullMethodOf(messageType) != stmmBinding ||
      aOptions.BindingAttributes()->AlternateServer()->Enabled())
    return false;
  // A long-term client needs a fresh nonce and the realm to try again; a short-term one gets
  // the bare 401.
  if (authentication->LongTermCredentials()->Enabled()) AddChallenge(Socket, Response, aOptions);
  DoErrorResponse(Socket, Request, Response, 401, rsSTUNUnauthorized);
  return true;
}

TlynSTUNNoncesQueue* TlynSTUNServer_Base::GetNonces() {
  return GetNoncesWith(*OptionsSnapshot());
}

TlynSTUNNoncesQueue* TlynSTUNServer_Base::GetNoncesWith(const TlynSTUNServer_Options& aOptions) {
  std::call_once(FNoncesOnce, [this] {
    FNonces = std::make_unique<TlynSTUNNoncesQueue>();
    FNoncesCreated.store(FNonces.get(), std::memory_order_release);
  });
  const TlynSTUNServer_Authentication_LongTermCredentials* longTerm =
      aOptions.Authentication()->LongTermCredentials();
  FNonces->SetStaleNonce(longTerm->StaleNonce());
  FNonces->SetMaxNonces(longTerm->MaxNonces());
  return FNonces.get();
}

TlynSTUNStatelessNonces* TlynSTUNServer_Base::GetStatelessNonces() {
  std::call_once(FStatelessNoncesOnce,
                 [this] { FStatelessNonces = std::make_unique<TlynSTUNStatelessNonces>(); });
  return FStatelessNonces.get();
}

} // namespace lyn
