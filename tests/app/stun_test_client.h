// A STUN client for the program's tests: a UDP socket on 127.0.0.1 that sends Binding
// requests made with the library's codec and reads the answers back with it.
#pragma once

#include "lynBase_Runtime.h"
#include "lynTest_RawSocket.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace lyn::test {

struct TStunAnswer {
  int Class = -1;       // TlynStunMessageClass
  int ErrorCode = 0;    // 0 without ERROR-CODE
  std::string Nonce;    // empty without NONCE
  std::string Realm;    // empty without REALM
  std::string MappedIP; // XOR-MAPPED-ADDRESS, empty without it
  uint16_t MappedPort = 0;
  bool TransactionMatches = false;
  // After a request with credentials: MESSAGE-INTEGRITY verified with their key.
  bool Signed = false;
};

class TStunTestClient {
public:
  TStunTestClient();
  ~TStunTestClient();
  TStunTestClient(const TStunTestClient&) = delete;
  TStunTestClient& operator=(const TStunTestClient&) = delete;

  uint16_t LocalPort() const { return FSocket.Port(); }

  // A Binding request without attributes.
  void SendBinding(uint16_t aPort);
  // A Binding request with long-term credentials: USERNAME, REALM, NONCE, MESSAGE-INTEGRITY
  // keyed with aPassword, and FINGERPRINT.
  void SendBindingWithCredentials(uint16_t aPort, const std::string& aUser,
                                  const std::string& aRealm, const std::string& aNonce,
                                  const std::string& aPassword);

  // Waits up to aTimeoutMs for an answer to the last request, calling aPump meanwhile (the
  // window's server answers from the GUI thread's event loop). Nothing when none came.
  std::optional<TStunAnswer> Receive(int aTimeoutMs, const std::function<void()>& aPump = {});

private:
  void Send(uint16_t aPort, const TlynBytes& aBytes);

  TRawSocket FSocket;
  TlynBytes FTransactionId;
  TlynBytes FKey; // of the last request's credentials; empty without
};

} // namespace lyn::test
