// What lynstun-client does once its command line is read: one Binding transaction after the
// other until an answer is final, then the answer's attributes, one line each.
#pragma once

#include "lynClientOptions.h"

#include "lynBase_Runtime.h"

#include <iosfwd>
#include <string>

namespace lyn {

class TlynSTUN_Message;

// Exit status of the program.
inline constexpr int cClientExitSuccess = 0;
inline constexpr int cClientExitErrorResponse = 1;
inline constexpr int cClientExitNoAnswer = 2;
// With --nat: the server sent no second address to test against, or did not honour a change.
inline constexpr int cClientExitNoDiscovery = 1;
// With --tls: the handshake failed, or the server's certificate did not pass the check.
inline constexpr int cClientExitTlsFailed = 1;

// Sends the Binding request as aOptions say, following a long-term challenge (with
// credentials) and one Try Alternate; prints the final answer to aOut and problems to aErr.
// Returns the exit status.
int RunClient(const TlynClientOptions& aOptions, std::ostream& aOut, std::ostream& aErr);

// The lines RunClient prints for an answer: "NAME value" per attribute, in message order.
std::string FormatAttributes(const TlynSTUN_Message& aMessage);

// True when aBytes is a Binding response, success or error, with the magic cookie and
// aTransactionId and without a wrong FINGERPRINT; aAnswer then holds it. Anything else is
// ignored by the caller, which keeps waiting.
bool IsAnswerTo(const TlynBytes& aBytes, const TlynBytes& aTransactionId,
                TlynSTUN_Message& aAnswer);

// A fresh random transaction ID.
TlynBytes NewTransactionId();

// Text from the wire with control bytes written as \xNN, for the terminal.
std::string Printable(const std::string& aText);

} // namespace lyn
