// A scripted STUN responder over TCP on 127.0.0.1 for the tests of the client tools: it
// accepts connections, takes the STUN messages off each stream, and lets the test decide per
// request what goes back (an answer, several, nothing, a close or a reset).
#pragma once

#include "lynBase_Runtime.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lyn::test {

struct TTcpRequest {
  int Connection = 0; // accept order, from 0
  int Index = 0;      // the request's place on its connection, from 0
  TlynBytes Bytes;    // the whole message
  sockaddr_in Peer{}; // the connection's remote address
};

enum TTcpAction : uint8_t {
  taReply, // write aReply (which may be empty or hold several messages)
  taClose, // close the connection without a word
  taReset  // close it with a reset
};

using TTcpBehaviour = std::function<TTcpAction(const TTcpRequest& aRequest, TlynBytes& aReply)>;

class TStunTcpResponder {
public:
  // With aTrickle every reply is written a few bytes at a time, so the reader gets its
  // messages in pieces.
  explicit TStunTcpResponder(TTcpBehaviour aBehaviour, bool aTrickle = false);
  ~TStunTcpResponder();
  TStunTcpResponder(const TStunTcpResponder&) = delete;
  TStunTcpResponder& operator=(const TStunTcpResponder&) = delete;

  uint16_t Port() const { return FPort; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(FPort); }
  int Connections() const { return FConnections.load(); }
  // Every request taken so far.
  std::vector<TTcpRequest> Requests();

  // A Binding success response to aRequest with XOR-MAPPED-ADDRESS aPeer.
  static TlynBytes BindingSuccess(const TlynBytes& aRequest, const sockaddr_in& aPeer);
  // aAnswer with a MESSAGE-INTEGRITY keyed with aKey appended, as a server signs the answer to
  // an authenticated request.
  static TlynBytes Signed(TlynBytes aAnswer, const TlynBytes& aKey);
  // A 401 error response to aRequest with REALM and NONCE.
  static TlynBytes Unauthorized(const TlynBytes& aRequest, const std::string& aRealm,
                                const std::string& aNonce);

private:
  void Run();

  TTcpBehaviour FBehaviour;
  bool FTrickle;
  int FListener = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FConnections{0};
  std::mutex FLock; // guards FRequests
  std::vector<TTcpRequest> FRequests;
  std::thread FThread;
};

} // namespace lyn::test
