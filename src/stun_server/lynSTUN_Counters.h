// What a STUN server counts: requests by method and class, answers by code, datagrams dropped by
// reason, the nonces it keeps and the bytes its transport moved. TlynSTUNServer_Base::Counters
// returns them as one snapshot, for a program to export in whatever form it likes.
#pragma once

#include "lynSTUN_Types.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace lyn {

// The methods counted apart; every other method is counted as scmOther.
enum TlynSTUNCounterMethod : uint8_t { scmBinding, scmOther, scmCount };

// Why a datagram got no answer.
enum TlynSTUNDropReason : uint8_t {
  sdrQueueFull,   // its read event found the queue to the main thread full
  sdrRateLimited, // an error answer past the source's rate limit
  sdrFingerprint, // a wrong FINGERPRINT
  sdrIntegrity,   // a wrong MESSAGE-INTEGRITY (wrong password or unknown user)
  sdrMalformed,   // shorter than a header, or not readable as a STUN message
  sdrTruncated,   // larger than the receive buffer
  sdrSource,      // from a source no answer can reach: port 0, unspecified, multicast, broadcast
  sdrNotRequest,  // an indication or a response: nothing to answer
  sdrMethod,      // a request of a method the server does not serve (with SilentUnserved)
  sdrClassic,     // a request without the magic cookie (with ClassicRequests off)
  sdrReflection,  // an answer past the reflection budget of its destination or prefix
  sdrCount
};

// The answer codes counted apart (200 is success); any other code is counted in the last place.
inline constexpr uint16_t cSTUNCountedCodes[] = {200, 300, 400, 401, 420, 438};
inline constexpr int cSTUNCountedCodeCount = 7;

struct TlynSTUNServerCounters {
  // Messages read from datagrams, by method and class (stmcRequest ... stmcResponseError).
  uint64_t Requests[scmCount][4] = {};
  // Answers handed to the transport, by the index of their code (STUNAnswerCodeIndex).
  uint64_t Answers[cSTUNCountedCodeCount] = {};
  uint64_t Dropped[sdrCount] = {};
  // Requests whose MESSAGE-INTEGRITY did not verify (a wrong password or an unknown user),
  // whether they were answered with a challenge or dropped (Dropped[sdrIntegrity]).
  uint64_t IntegrityFailures = 0;
  // Nonces kept at the moment of the snapshot.
  uint64_t Nonces = 0;
  uint64_t BytesReceived = 0;
  uint64_t BytesSent = 0;
  // Starts and restarts of the listeners made by the watchdog.
  uint64_t ListenerRestarts = 0;
  // Traffic-log lines that could not be written.
  uint64_t LogLinesDropped = 0;
};

// Places in a server's counter set.
constexpr size_t STUNRequestSlot(TlynSTUNCounterMethod aMethod, TlynStunMessageClass aClass) {
  return static_cast<size_t>(aMethod) * 4 + (static_cast<size_t>(aClass) & 3);
}
constexpr size_t STUNAnswerSlot(int aIndex) {
  return scmCount * 4 + static_cast<size_t>(aIndex);
}
constexpr size_t STUNDropSlot(TlynSTUNDropReason aReason) {
  return scmCount * 4 + cSTUNCountedCodeCount + static_cast<size_t>(aReason);
}
inline constexpr size_t cSTUNIntegrityFailureSlot = scmCount * 4 + cSTUNCountedCodeCount + sdrCount;
inline constexpr size_t cSTUNCounterSlots = cSTUNIntegrityFailureSlot + 1;

// Names as metrics label them: "binding", "other"; "request", "indication", "success_response",
// "error_response"; "queue_full", "rate_limited", "fingerprint", "integrity", "malformed",
// "truncated", "source", "not_request", "method", "classic", "reflection"; "200" ... "438",
// "other".
const char* STUNCounterMethodName(TlynSTUNCounterMethod aMethod);
const char* STUNCounterClassName(TlynStunMessageClass aClass);
const char* STUNDropReasonName(TlynSTUNDropReason aReason);
std::string STUNAnswerCodeName(int aIndex);
// The place of an answer code in TlynSTUNServerCounters::Answers.
int STUNAnswerCodeIndex(uint16_t aCode);

} // namespace lyn
