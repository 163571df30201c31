#include "lynClientTcp.h"

#include "lynClientProgram.h"
#include "lynSTUN_Classes.h"
#include "lynStunStream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace lyn {

namespace {

// The largest answer taken from the stream; a longer one is not what a Binding answer can be.
constexpr size_t cMaxMessage = 8192;

using Clock = std::chrono::steady_clock;

} // namespace

bool TlynClientConnection::Open(const std::string& aHost, uint16_t aPort, int aTimeoutMs,
                                std::string& aError) {
  Close();
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!MakeSocketAddress(aHost, aPort, address, length)) {
    aError = "not an address: " + aHost;
    return false;
  }
  FFd = ConnectStream(address, length, aTimeoutMs, aError);
  return FFd >= 0;
}

void TlynClientConnection::Close() {
  if (FFd >= 0) close(FFd);
  FFd = -1;
  FReceived.clear();
}

bool TlynClientConnection::Fail(const std::string& aReason, std::string& aError) {
  aError = aReason;
  Close();
  return false;
}

bool TlynClientConnection::Exchange(const TlynBytes& aRequest, const TlynBytes& aTransactionId,
                                    int aTimeoutMs, TlynSTUN_Message& aAnswer,
                                    std::string& aError) {
  if (FFd < 0) return Fail("not connected", aError);
  size_t written = 0;
  while (written < aRequest.size()) {
    const ssize_t n = send(FFd, aRequest.data() + written, aRequest.size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(StreamErrorText(errno), aError);
    written += static_cast<size_t>(n);
  }

  const auto deadline = Clock::now() + std::chrono::milliseconds(aTimeoutMs);
  for (;;) {
    // Every complete message already read, in order.
    for (;;) {
      const long frame = StunFrameLength(FReceived.data(), FReceived.size(), cMaxMessage);
      if (frame == cStreamNotStun) return Fail("the server sent bytes that are not STUN", aError);
      if (frame == 0) break;
      const TlynBytes message(FReceived.begin(), FReceived.begin() + frame);
      FReceived.erase(FReceived.begin(), FReceived.begin() + frame);
      if (IsAnswerTo(message, aTransactionId, aAnswer)) return true;
      aAnswer.Attributes()->Clear();
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Fail("no answer within " + std::to_string(aTimeoutMs) + " ms", aError);
    pollfd p{FFd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Fail(StreamErrorText(errno), aError);
    if (ready == 0) continue; // the deadline check above ends the wait
    uint8_t buffer[4096];
    const ssize_t n = recv(FFd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(StreamErrorText(errno), aError);
    if (n == 0)
      return Fail(FReceived.empty() ? "connection closed by the server"
                                    : "connection closed by the server in the middle of a message",
                  aError);
    FReceived.insert(FReceived.end(), buffer, buffer + n);
  }
}

} // namespace lyn
