/*
 * Keeps one stream connection to the server, optionally wrapped in a TLS session, plus a buffer of
 * bytes read but not yet consumed. Open connects, closing any earlier connection. StartTls may
 * follow, and Exchange then sends a request and reads STUN frames until one answers the
 * transaction ID or the deadline passes. A failure in StartTls or Exchange closes everything
 * through Fail, so the next use must call Open again.
 */
#include "lynClientTcp.h"

#include "lynClientProgram.h"
#include "lynSTUN_Classes.h"
#include "lynStunStream.h"
#include "lynTlsStream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace lyn {

namespace {

// The largest answer taken from the stream; a longer one is not what a Binding answer can be.
constexpr size_t cMaxMessage = 8192;

} // namespace

TlynClientConnection::TlynClientConnection() = default;

// Closing on destruction releases the TLS session and the descriptor even after an early return.
TlynClientConnection::~TlynClientConnection() {
  Close();
}

// The host must already be an address literal. MakeSocketAddress rejects names, and no lookup
// happens here.
bool TlynClientConnection::Open(const std::string& aHost, uint16_t aPort, int aTimeoutMs,
                                std::string& aError) {
  Close();
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!MakeSocketAddress(aHost, aPort, address, length)) {
    aError = "not an address: " + aHost;
    return false;
  }
  // A negative descriptor means failure, with aError filled by ConnectStream.
  FFd = ConnectStream(address, length, aTimeoutMs, aError);
  return FFd >= 0;
}

bool TlynClientConnection::StartTls(const TlynTlsClientContext& aContext,
                                    const std::string& aServerName, int aTimeoutMs,
                                    std::string& aError) {
  if (FFd < 0) return Fail("not connected", aError);
  // The session's calls never block; HandshakeBefore waits on the socket until the deadline.
  fcntl(FFd, F_SETFL, fcntl(FFd, F_GETFL) | O_NONBLOCK);
  // The session keeps the descriptor, and SendAll and ReceiveSome go through it from now on.
  FTls = std::make_unique<TlynTlsSession>(aContext, FFd, aServerName);
  if (HandshakeBefore(*FTls, FFd, SteadyMilliseconds() + aTimeoutMs, aError)) return true;
  // Keeps the handshake's message while Fail closes the connection.
  return Fail(aError, aError);
}

// The session is dropped before its descriptor is closed. Clearing FReceived keeps a partial frame
// from the old connection out of the next one.
void TlynClientConnection::Close() {
  FTls.reset();
  if (FFd >= 0) close(FFd);
  FFd = -1;
  FReceived.clear();
}

bool TlynClientConnection::Fail(const std::string& aReason, std::string& aError) {
  aError = aReason;
  Close();
  return false;
}

// Writes until every byte is out, advancing by each partial write. An empty aError marks the
// deadline, which Exchange turns into its "no answer within" text.
bool TlynClientConnection::SendAll(const TlynBytes& aBytes, int64_t aDeadlineMs,
                                   std::string& aError) {
  size_t written = 0;
  while (written < aBytes.size()) {
    if (FTls) {
      size_t done = 0;
      const TlynTlsStatus status =
          FTls->Write(aBytes.data() + written, aBytes.size() - written, done);
      if (status == tsClosed || status == tsFailed) {
        aError = FTls->FailureText();
        return false;
      }
      written += done;
      if (status != tsDone && !WaitForTls(FFd, status, aDeadlineMs)) {
        aError = "";
        return false;
      }
      continue;
    }
    // MSG_NOSIGNAL turns a write to a connection the peer closed into an error instead of a
    // SIGPIPE.
    const ssize_t n = send(FFd, aBytes.data() + written, aBytes.size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      aError = StreamErrorText(errno);
      return false;
    }
    written += static_cast<size_t>(n);
  }
  return true;
}

// Appends one chunk to FReceived. The close message depends on whether part of a frame was already
// waiting.
bool TlynClientConnection::ReceiveSome(int64_t aDeadlineMs, std::string& aError) {
  uint8_t buffer[4096];
  const char* closed = FReceived.empty()
                           ? "connection closed by the server"
                           : "connection closed by the server in the middle of a message";
  if (FTls) {
    // Read first: the session may hold bytes that the socket no longer shows.
    for (;;) {
      size_t done = 0;
      const TlynTlsStatus status = FTls->Read(buffer, sizeof buffer, done);
      if (status == tsDone) {
        FReceived.insert(FReceived.end(), buffer, buffer + done);
        return true;
      }
      if (status == tsClosed || status == tsFailed) {
        aError = status == tsClosed ? closed : FTls->FailureText();
        return false;
      }
      if (!WaitForTls(FFd, status, aDeadlineMs)) {
        aError = "";
        return false;
      }
    }
  }
  for (;;) {
    // Waits for readability first so recv returns at once, and the deadline bounds the wait.
    if (!WaitForTls(FFd, tsWantRead, aDeadlineMs)) {
      aError = "";
      return false;
    }
    const ssize_t n = recv(FFd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      aError = StreamErrorText(errno);
      return false;
    }
    if (n == 0) {
      aError = closed;
      return false;
    }
    FReceived.insert(FReceived.end(), buffer, buffer + n);
    return true;
  }
}

// One deadline covers the send and every read, so the whole exchange ends within aTimeoutMs.
bool TlynClientConnection::Exchange(const TlynBytes& aRequest, const TlynBytes& aTransactionId,
                                    int aTimeoutMs, TlynSTUN_Message& aAnswer,
                                    std::string& aError) {
  if (FFd < 0) return Fail("not connected", aError);
  const int64_t deadline = SteadyMilliseconds() + aTimeoutMs;
  const std::string late = "no answer within " + std::to_string(aTimeoutMs) + " ms";
  std::string error;
  if (!SendAll(aRequest, deadline, error)) return Fail(error.empty() ? late : error, aError);
  for (;;) {
    // Every complete message already read, in order.
    for (;;) {
      // StunFrameLength gives 0 while a frame is incomplete, cStreamNotStun for foreign bytes, and
      // otherwise the length of the first frame, capped by cMaxMessage.
      const long frame = StunFrameLength(FReceived.data(), FReceived.size(), cMaxMessage);
      if (frame == cStreamNotStun) return Fail("the server sent bytes that are not STUN", aError);
      if (frame == 0) break;
      const TlynBytes message(FReceived.begin(), FReceived.begin() + frame);
      FReceived.erase(FReceived.begin(), FReceived.begin() + frame);
      // Frames that do not answer this transaction, such as a late answer to an earlier one, are
      // discarded and reading goes on.
      if (IsAnswerTo(message, aTransactionId, aAnswer)) return true;
      aAnswer.Attributes()->Clear();
    }
    if (!ReceiveSome(deadline, error)) return Fail(error.empty() ? late : error, aError);
  }
}

} // namespace lyn
