/*
 * Turns counter enums into metric label strings, and maps answer codes to their places in the
 * answer counters.
 */
#include "lynSTUN_Counters.h"

namespace lyn {

const char* STUNCounterMethodName(TlynSTUNCounterMethod aMethod) {
  return aMethod == scmBinding ? "binding" : "other";
}

const char* STUNCounterClassName(TlynStunMessageClass aClass) {
  switch (aClass) {
  case stmcRequest:
    return "request";
  case stmcIndication:
    return "indication";
  case stmcResponseSuccess:
    return "success_response";
  case stmcResponseError:
    return "error_response";
  }
  // A value outside the four classes falls back to "request".
  return "request";
}

const char* STUNDropReasonName(TlynSTUNDropReason aReason) {
  switch (aReason) {
  case sdrQueueFull:
    return "queue_full";
  case sdrRateLimited:
    return "rate_limited";
  case sdrFingerprint:
    return "fingerprint";
  case sdrIntegrity:
    return "integrity";
  case sdrMalformed:
    return "malformed";
  case sdrSource:
    return "source";
  case sdrNotRequest:
    return "not_request";
  case sdrMethod:
    return "method";
  case sdrClassic:
    return "classic";
  case sdrReflection:
    return "reflection";
  case sdrTruncated:
  case sdrCount:
    break;
  }
  // sdrTruncated and sdrCount both get the "truncated" label.
  return "truncated";
}

std::string STUNAnswerCodeName(int aIndex) {
  constexpr int counted = static_cast<int>(std::size(cSTUNCountedCodes));
  // Index 6, just past the six counted codes, is the catch-all place and is named "other".
  if (aIndex >= 0 && aIndex < counted) return std::to_string(cSTUNCountedCodes[aIndex]);
  return "other";
}

int STUNAnswerCodeIndex(uint16_t aCode) {
  constexpr int counted = static_cast<int>(std::size(cSTUNCountedCodes));
  // For example, 401 gives 3, and 500 gives 6, the last of the seven Answers places.
  for (int i = 0; i < counted; ++i)
    if (cSTUNCountedCodes[i] == aCode) return i;
  return counted;
}

} // namespace lyn
