// lynstun-client --tcp and --tls: Binding transactions over one TCP connection, with TLS on it
// for --tls. The connection carries every request of a run (a 401 and the signed retry too)
// and is only replaced when the server sends the client to an alternate server.
#pragma once

#include "lynBase_Runtime.h"

#include <cstdint>
#include <memory>
#include <string>

namespace lyn {

class TlynSTUN_Message;
class TlynTlsClientContext;
class TlynTlsSession;

class TlynClientConnection {
public:
  TlynClientConnection();
  TlynClientConnection(const TlynClientConnection&) = delete;
  TlynClientConnection& operator=(const TlynClientConnection&) = delete;
  ~TlynClientConnection();

  // Connects to aHost (an address literal) within aTimeoutMs; false with the reason in aError.
  bool Open(const std::string& aHost, uint16_t aPort, int aTimeoutMs, std::string& aError);
  // Then, for TLS: the handshake within aTimeoutMs, the server's certificate checked for
  // aServerName as aContext says. False with the reason in aError; the connection is closed.
  bool StartTls(const TlynTlsClientContext& aContext, const std::string& aServerName,
                int aTimeoutMs, std::string& aError);
  void Close();
  bool IsOpen() const { return FFd >= 0; }

  // Writes aRequest and reads messages off the stream until the answer to aTransactionId has
  // come (true, in aAnswer) or aTimeoutMs has passed since the write. Messages with other
  // transaction IDs are skipped. False with the reason in aError: the server closed or reset
  // the connection, sent bytes that are not STUN, or did not answer in time; the connection is
  // closed then.
  bool Exchange(const TlynBytes& aRequest, const TlynBytes& aTransactionId, int aTimeoutMs,
                TlynSTUN_Message& aAnswer, std::string& aError);

private:
  bool Fail(const std::string& aReason, std::string& aError);
  // The request's bytes out, and some bytes in before aDeadlineMs (steady clock); the reason
  // in aError otherwise ("" when the deadline passed).
  bool SendAll(const TlynBytes& aBytes, int64_t aDeadlineMs, std::string& aError);
  bool ReceiveSome(int64_t aDeadlineMs, std::string& aError);

  int FFd = -1;
  std::unique_ptr<TlynTlsSession> FTls;
  TlynBytes FReceived; // bytes read and not yet taken as a message
};

} // namespace lyn
