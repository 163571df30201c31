#include "lynClientNat.h"

#include "lynClientProgram.h"
#include "lynIdExceptions.h"
#include "lynIdStack.h"
#include "lynSTUN_Classes.h"
#include "lynSTUN_Helpers.h"
#include "lynUDP_Client.h"

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

namespace lyn {

const char* NatBehaviourText(TlynNatBehaviour aValue) {
  switch (aValue) {
  case nbNone:
    return "none";
  case nbEndpointIndependent:
    return "endpoint-independent";
  case nbAddressDependent:
    return "address-dependent";
  case nbAddressAndPortDependent:
    return "address-and-port-dependent";
  }
  return "?";
}

TlynNatTest NextNatTest(const TlynNatObservations& aSeen) {
  if (!aSeen.FilteringII) return ntFilteringII;
  if (!*aSeen.FilteringII && !aSeen.FilteringIII) return ntFilteringIII;
  if (aSeen.MappedI == aSeen.Local) return ntDone;
  if (aSeen.MappedII.empty()) return ntMappingII;
  if (aSeen.MappedII != aSeen.MappedI && aSeen.MappedIII.empty()) return ntMappingIII;
  return ntDone;
}

TlynNatClasses ClassifyNat(const TlynNatObservations& aSeen) {
  TlynNatClasses classes;
  if (aSeen.MappedI == aSeen.Local)
    classes.Mapping = nbNone;
  else if (aSeen.MappedII == aSeen.MappedI)
    classes.Mapping = nbEndpointIndependent;
  else if (aSeen.MappedIII == aSeen.MappedII)
    classes.Mapping = nbAddressDependent;
  else
    classes.Mapping = nbAddressAndPortDependent;

  if (aSeen.FilteringII.value_or(false))
    classes.Filtering = nbEndpointIndependent;
  else if (aSeen.FilteringIII.value_or(false))
    classes.Filtering = nbAddressDependent;
  else
    classes.Filtering = nbAddressAndPortDependent;
  return classes;
}

namespace {

using Clock = std::chrono::steady_clock;

// The full schedule of one request, in first time-outs: seven transmissions, each gap twice the
// one before, and sixteen time-outs of waiting after the last.
const std::vector<int64_t> cFullSends{0, 1, 3, 7, 15, 31, 63};
constexpr int64_t cFullGiveUp = 63 + 16;
// A filtering test expects no answer when the NAT filters, so it waits less: three
// transmissions and two time-outs after the last.
const std::vector<int64_t> cFilteringSends{0, 1, 3};
constexpr int64_t cFilteringGiveUp = 3 + 2;

// A transport address: the address in the stack's form, the port and the family.
struct TEndpoint {
  std::string IP;
  uint16_t Port = 0;
  TIdIPVersion Family = Id_IPv4;

  std::string Text() const {
    return Family == Id_IPv6 ? "[" + IP + "]:" + std::to_string(Port)
                             : IP + ":" + std::to_string(Port);
  }
};

TEndpoint Endpoint(const std::string& aIP, uint16_t aPort, TIdIPVersion aFamily) {
  const std::string normal = NormalizeIP(aIP, aFamily);
  return TEndpoint{normal.empty() ? aIP : normal, aPort, aFamily};
}

// The address an attribute carries; false for a family other than IPv4 and IPv6.
bool AttributeEndpoint(const TlynSTUN_Attribute* aAttr, TEndpoint& aEndpoint) {
  if (!aAttr || (aAttr->Family() != 1 && aAttr->Family() != 2)) return false;
  aEndpoint = Endpoint(aAttr->Address(), aAttr->Port(), aAttr->Family() == 2 ? Id_IPv6 : Id_IPv4);
  return true;
}

// The mapped address of a success answer: XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS.
bool MappedEndpoint(const TlynSTUN_Message& aAnswer, TEndpoint& aEndpoint) {
  const TlynSTUN_AttributeList* attributes = aAnswer.Attributes();
  return AttributeEndpoint(attributes->GetAttribute(stmaXOR_Mapped_Address), aEndpoint) ||
         AttributeEndpoint(attributes->GetAttribute(stmaMapped_Address), aEndpoint);
}

bool IsSuccess(const TlynSTUN_Message& aAnswer) {
  return GetMessageClass(aAnswer.Header()->MessageType()) == stmcResponseSuccess;
}

// The local address the system picks for sending to aServer: a throw-away socket connected to
// it, which sends nothing.
std::string LocalAddressFor(const TEndpoint& aServer) {
  TIdSockAddr addr;
  if (!MakeSockAddr(aServer.IP, aServer.Port, aServer.Family, addr))
    throw EIdIPVersionUnsupported(RSIPVersionUnsupported);
  const TIdStackSocketHandle handle = IdNewSocket(aServer.Family, SOCK_DGRAM, 0);
  std::string ip;
  try {
    if (::connect(handle, reinterpret_cast<const sockaddr*>(&addr.Addr), addr.Len) != 0)
      RaiseLastSocketError();
    uint16_t port = 0;
    TIdIPVersion family = aServer.Family;
    IdGetSockName(handle, ip, port, family);
  } catch (...) {
    IdCloseSocket(handle);
    throw;
  }
  IdCloseSocket(handle);
  return ip;
}

// One answered test: the answer and the address it came from.
struct TExchange {
  std::unique_ptr<TlynSTUN_Message> Answer;
  TEndpoint From;
};

// The tests' one socket and what they share.
class TNatSession {
public:
  TNatSession(const TlynClientOptions& aOptions, TIdIPVersion aFamily) : FOptions(aOptions) {
    FSocket.SetIPVersion(aFamily);
  }

  // Binds the socket to aLocalIP on a port of the system's choice and returns its address.
  TEndpoint Open(const std::string& aLocalIP) {
    FSocket.SetBoundIP(aLocalIP);
    const TIdSocketHandle* binding = FSocket.Binding();
    return Endpoint(binding->IP(), binding->Port(), FSocket.IPVersion());
  }

  // Sends a Binding request to aTo (with CHANGE-REQUEST aChange when not 0) on the schedule
  // (in first time-outs) and waits for its answer; false when none came in time.
  bool Exchange(const TEndpoint& aTo, uint32_t aChange, const std::vector<int64_t>& aSends,
                int64_t aGiveUp, TExchange& aResult);

  std::string LastError() const { return FLastError; }

private:
  TlynBytes Request(const TlynBytes& aTransactionId, uint32_t aChange) const;

  const TlynClientOptions& FOptions;
  TIdUDPClient FSocket;
  std::string FLastError;
};

TlynBytes TNatSession::Request(const TlynBytes& aTransactionId, uint32_t aChange) const {
  TlynSTUN_Message request;
  request.Header()->SetMessageType_Class(stmcRequest);
  request.Header()->SetMessageType_Method(stmmBinding);
  request.Header()->SetMagicCookie(cSTUN_MagicCookie);
  request.Header()->SetTransactionId(aTransactionId);
  if (aChange != 0)
    request.Attributes()
        ->Add(std::make_unique<TlynSTUN_Attribute_CHANGE_REQUEST>())
        ->SetFlags(aChange);
  // Without FINGERPRINT the writer leaves the length field to its caller.
  if (FOptions.Fingerprint)
    request.SetFingerprint(stfsFingerprintValid);
  else
    request.Header()->SetMessageLength(static_cast<uint16_t>(request.Attributes()->FramesLength()));
  return request.Write();
}

bool TNatSession::Exchange(const TEndpoint& aTo, uint32_t aChange,
                           const std::vector<int64_t>& aSends, int64_t aGiveUp,
                           TExchange& aResult) {
  const TlynBytes transactionId = NewTransactionId();
  const TlynBytes request = Request(transactionId, aChange);
  const int64_t rto = FOptions.RTO;
  const Clock::time_point start = Clock::now();
  size_t sent = 0;
  for (;;) {
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    while (sent < aSends.size() && aSends[sent] * rto <= elapsed) {
      try {
        FSocket.SendBuffer(aTo.IP, aTo.Port, aTo.Family, request);
      } catch (const Exception& E) {
        FLastError = E.Message(); // the later transmissions may still get through
      }
      ++sent;
    }
    const int64_t until = (sent < aSends.size() ? aSends[sent] : aGiveUp) * rto;
    if (sent == aSends.size() && elapsed >= until) return false;
    const int wait = static_cast<int>(until > elapsed ? until - elapsed : 0);

    TlynBytes bytes(8192);
    std::string ip;
    uint16_t port = 0;
    TIdIPVersion family = aTo.Family;
    int count = 0;
    try {
      count = FSocket.ReceiveBuffer(bytes, ip, port, family, wait);
    } catch (const Exception& E) {
      FLastError = E.Message();
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait, 10)));
      continue;
    }
    if (count <= 0 || ip.empty()) continue;
    bytes.resize(static_cast<size_t>(count));
    auto answer = std::make_unique<TlynSTUN_Message>();
    if (!IsAnswerTo(bytes, transactionId, *answer)) continue;
    aResult.Answer = std::move(answer);
    aResult.From = Endpoint(ip, port, family);
    return true;
  }
}

std::string NoAnswerText(const TEndpoint& aTo, const TNatSession& aSession) {
  std::string text = "lynstun-client: no answer from " + aTo.Text();
  if (!aSession.LastError().empty()) text += " (" + Printable(aSession.LastError()) + ")";
  return text + "\n";
}

constexpr const char* cNoDiscovery = "lynstun-client: the server does not support NAT behaviour "
                                     "discovery";

} // namespace

int RunNatClient(const TlynClientOptions& aOptions, std::ostream& aOut, std::ostream& aErr) {
  TEndpoint primary;
  primary.Port = aOptions.Port;
  primary.Family = aOptions.IPv6 || IsIPv6(aOptions.Host) ? Id_IPv6 : Id_IPv4;
  try {
    primary = Endpoint(ResolveHost(aOptions.Host, primary.Family), primary.Port, primary.Family);
  } catch (const Exception& E) {
    aErr << "lynstun-client: cannot resolve " << aOptions.Host << ": " << E.Message() << "\n";
    return cClientExitNoAnswer;
  }

  TNatSession session(aOptions, primary.Family);
  TlynNatObservations seen;
  try {
    seen.Local = session.Open(LocalAddressFor(primary)).Text();
  } catch (const Exception& E) {
    aErr << "lynstun-client: cannot open a socket towards " << primary.Text() << ": " << E.Message()
         << "\n";
    return cClientExitNoAnswer;
  }

  // The first request: its answer is printed as without --nat and names the other address.
  TExchange first;
  if (!session.Exchange(primary, 0, cFullSends, cFullGiveUp, first)) {
    aErr << NoAnswerText(primary, session);
    return cClientExitNoAnswer;
  }
  aOut << FormatAttributes(*first.Answer);
  if (!IsSuccess(*first.Answer)) return cClientExitErrorResponse;
  TEndpoint mapped;
  if (!MappedEndpoint(*first.Answer, mapped)) {
    aErr << cNoDiscovery << " (its answer carries no mapped address)\n";
    return cClientExitNoDiscovery;
  }
  seen.MappedI = mapped.Text();
  // The older servers name their second address CHANGED-ADDRESS.
  TEndpoint other;
  const TlynSTUN_AttributeList* attributes = first.Answer->Attributes();
  if (!AttributeEndpoint(attributes->GetAttribute(stmaOther_Address), other) &&
      !AttributeEndpoint(attributes->GetAttribute(stmaChanged_Address), other)) {
    aErr << cNoDiscovery << "\n";
    return cClientExitNoDiscovery;
  }
  // Tests against an "other" address that shares the primary's address or port would compare
  // a path with itself.
  if (other.Family != primary.Family || other.IP == primary.IP || other.Port == primary.Port) {
    aErr << cNoDiscovery << " (its other address " << other.Text() << " does not differ from "
         << primary.Text() << " in both address and port)\n";
    return cClientExitNoDiscovery;
  }

  for (TlynNatTest test = NextNatTest(seen); test != ntDone; test = NextNatTest(seen)) {
    TExchange result;
    if (test == ntFilteringII || test == ntFilteringIII) {
      const bool changeIP = test == ntFilteringII;
      const uint32_t flags = TlynSTUN_Attribute_CHANGE_REQUEST::cChangePort |
                             (changeIP ? TlynSTUN_Attribute_CHANGE_REQUEST::cChangeIP : 0u);
      const bool answered =
          session.Exchange(primary, flags, cFilteringSends, cFilteringGiveUp, result);
      if (answered) {
        // A server that ignores the change answers from where it was asked; taking that for
        // the changed address would report filtering that was never tested.
        const bool changed =
            result.From.Port != primary.Port &&
            (changeIP ? result.From.IP != primary.IP : result.From.IP == primary.IP);
        if (!IsSuccess(*result.Answer) || !changed) {
          aErr << cNoDiscovery << " (it answered a request to change "
               << (changeIP ? "address and port" : "port") << " from " << result.From.Text()
               << (IsSuccess(*result.Answer) ? "" : " with an error") << ")\n";
          return cClientExitNoDiscovery;
        }
      }
      (changeIP ? seen.FilteringII : seen.FilteringIII) = answered;
      continue;
    }

    TEndpoint to = other;
    if (test == ntMappingII) to.Port = primary.Port;
    if (!session.Exchange(to, 0, cFullSends, cFullGiveUp, result)) {
      aErr << NoAnswerText(to, session);
      return cClientExitNoAnswer;
    }
    if (!IsSuccess(*result.Answer) || !MappedEndpoint(*result.Answer, mapped)) {
      aErr << cNoDiscovery << " (" << to.Text() << " gave no mapped address)\n";
      return cClientExitNoDiscovery;
    }
    (test == ntMappingII ? seen.MappedII : seen.MappedIII) = mapped.Text();
  }

  const TlynNatClasses classes = ClassifyNat(seen);
  aOut << "NAT-MAPPING " << NatBehaviourText(classes.Mapping) << "\n"
       << "NAT-FILTERING " << NatBehaviourText(classes.Filtering) << "\n";
  return cClientExitSuccess;
}

} // namespace lyn
