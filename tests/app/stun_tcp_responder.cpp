/*
 * Runs a loopback TCP listener on its own thread. It cuts each connection's bytes into STUN
 * frames, records every frame, and asks the behaviour callback whether to reply, close or reset.
 * The constructor binds an ephemeral port and starts the thread. The destructor sets FStop and
 * joins, which the 20 ms poll time-out keeps prompt. Static helpers build canned answers from a
 * request's header.
 */
#include "stun_tcp_responder.h"

#include "lynStunStream.h"

#include "lynBase_Helpers.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace lyn::test {

namespace {

struct TConnection {
  int Fd = -1;
  // Number counts accepted connections from 0; Requests numbers this connection's frames; In holds
  // bytes not yet forming a whole frame.
  int Number = 0;
  int Requests = 0;
  sockaddr_in Peer{};
  TlynBytes In;
};

void WriteAll(int aFd, const TlynBytes& aBytes, bool aTrickle) {
  size_t done = 0;
  while (done < aBytes.size()) {
    // Trickling sends 3 bytes at a time with a 1 ms pause, so a 32-byte answer takes 11 sends.
    // TCP_NODELAY, set on accept, keeps the pieces from being merged.
    const size_t piece = aTrickle ? std::min<size_t>(3, aBytes.size() - done) : aBytes.size();
    // MSG_NOSIGNAL turns writing to a closed peer into an error instead of SIGPIPE, and any error
    // ends the write silently.
    const ssize_t n = send(aFd, aBytes.data() + done, piece, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
    if (aTrickle) std::this_thread::sleep_for(std::chrono::milliseconds(1)); // separate segments
  }
}

} // namespace

TStunTcpResponder::TStunTcpResponder(TTcpBehaviour aBehaviour, bool aTrickle)
    : FBehaviour(std::move(aBehaviour)), FTrickle(aTrickle) {
  FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (FListener < 0 || bind(FListener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(FListener, 128) != 0 ||
      getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("TStunTcpResponder: cannot listen");
  FPort = ntohs(address.sin_port);
  FThread = std::thread([this] { Run(); });
}

TStunTcpResponder::~TStunTcpResponder() {
  FStop = true;
  FThread.join();
  close(FListener);
}

std::vector<TTcpRequest> TStunTcpResponder::Requests() {
  std::lock_guard<std::mutex> lock(FLock);
  return FRequests;
}

TlynBytes TStunTcpResponder::BindingSuccess(const TlynBytes& aRequest, const sockaddr_in& aPeer) {
  // The answer is 20 header bytes plus a 12-byte address attribute. The header is copied from the
  // request, which must therefore be at least 20 bytes long.
  TlynBytes answer(32, 0);
  std::memcpy(answer.data(), aRequest.data(), 20); // cookie and transaction id
  answer[0] = 0x01;
  answer[1] = 0x01;
  answer[2] = 0;
  answer[3] = 12;
  const uint8_t head[6] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01};
  std::memcpy(answer.data() + 20, head, sizeof head);
  const uint16_t port = static_cast<uint16_t>(ntohs(aPeer.sin_port) ^ 0x2112);
  answer[26] = static_cast<uint8_t>(port >> 8);
  answer[27] = static_cast<uint8_t>(port);
  const auto* ip = reinterpret_cast<const uint8_t*>(&aPeer.sin_addr.s_addr);
  for (int i = 0; i < 4; ++i)
    answer[28 + i] = ip[i] ^ answer[4 + i];
  return answer;
}

TlynBytes TStunTcpResponder::Signed(TlynBytes aAnswer, const TlynBytes& aKey) {
  // The length is raised by 24 (a 4-byte attribute head plus the 20-byte HMAC) before hashing,
  // because the HMAC covers the header with its final length: a 32-byte answer gets length 36.
  const size_t length = aAnswer.size() - 20 + 24;
  aAnswer[2] = static_cast<uint8_t>(length >> 8);
  aAnswer[3] = static_cast<uint8_t>(length);
  uint8_t mac[cSHA1Size];
  ComputeHMACSHA1(aKey, {TlynByteView(aAnswer)}, mac);
  const uint8_t head[4] = {0x00, 0x08, 0x00, 0x14};
  aAnswer.insert(aAnswer.end(), head, head + 4);
  aAnswer.insert(aAnswer.end(), mac, mac + cSHA1Size);
  return aAnswer;
}

TlynBytes TStunTcpResponder::Unauthorized(const TlynBytes& aRequest, const std::string& aRealm,
                                          const std::string& aNonce) {
  TlynBytes answer(aRequest.begin(), aRequest.begin() + 20);
  answer[0] = 0x01;
  answer[1] = 0x11;
  auto attribute = [&](uint16_t aType, const std::string& aValue) {
    answer.push_back(static_cast<uint8_t>(aType >> 8));
    answer.push_back(static_cast<uint8_t>(aType));
    answer.push_back(0);
    // The length is one byte, so each value must be under 256 bytes; the padding to a multiple of
    // 4 is not counted.
    answer.push_back(static_cast<uint8_t>(aValue.size()));
    answer.insert(answer.end(), aValue.begin(), aValue.end());
    while (answer.size() % 4)
      answer.push_back(0);
  };
  attribute(0x0009, std::string("\0\0\x04\x01", 4) + "Unauthorized");
  attribute(0x0014, aRealm);
  attribute(0x0015, aNonce);
  answer[2] = static_cast<uint8_t>((answer.size() - 20) >> 8);
  answer[3] = static_cast<uint8_t>(answer.size() - 20);
  return answer;
}

void TStunTcpResponder::Run() {
  std::vector<TConnection> connections;
  while (!FStop) {
    std::vector<pollfd> fds{{FListener, POLLIN, 0}};
    for (const TConnection& c : connections)
      fds.push_back({c.Fd, POLLIN, 0});
    // fds[0] is the listener and fds[i] is connections[i - 1]. A connection accepted below is
    // appended after the polled ones, so this mapping holds for the whole round.
    if (poll(fds.data(), fds.size(), 20) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      TConnection c;
      socklen_t length = sizeof c.Peer;
      c.Fd = accept4(FListener, reinterpret_cast<sockaddr*>(&c.Peer), &length, SOCK_CLOEXEC);
      if (c.Fd >= 0) {
        const int one = 1;
        setsockopt(c.Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        c.Number = FConnections++;
        connections.push_back(std::move(c));
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      TConnection& c = connections[i - 1];
      uint8_t buffer[4096];
      const ssize_t n = recv(c.Fd, buffer, sizeof buffer, 0);
      bool closed = n <= 0;
      if (!closed) c.In.insert(c.In.end(), buffer, buffer + n);
      while (!closed) {
        // A result of 0 means the frame is incomplete and waits in In. Several frames from one
        // recv are handled in turn.
        const long frame = StunFrameLength(c.In.data(), c.In.size(), 65536);
        if (frame == 0) break;
        if (frame == cStreamNotStun) {
          closed = true;
          break;
        }
        TTcpRequest request;
        request.Connection = c.Number;
        request.Index = c.Requests++;
        request.Bytes.assign(c.In.begin(), c.In.begin() + frame);
        request.Peer = c.Peer;
        c.In.erase(c.In.begin(), c.In.begin() + frame);
        {
          // The request is recorded before the behaviour runs, so tests see it even when the
          // connection is then closed.
          std::lock_guard<std::mutex> lock(FLock);
          FRequests.push_back(request);
        }
        TlynBytes reply;
        const TTcpAction action = FBehaviour(request, reply);
        if (action == taReset) {
          // Linger with a zero time-out makes the close below send a reset instead of a normal
          // close.
          const linger abort{1, 0};
          setsockopt(c.Fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        if (action != taReply) {
          closed = true;
          break;
        }
        WriteAll(c.Fd, reply, FTrickle);
      }
      if (closed) {
        close(c.Fd);
        c.Fd = -1;
      }
    }
    // Closed connections are dropped only after the loop, so the index mapping to fds stays valid
    // while it runs.
    std::erase_if(connections, [](const TConnection& c) { return c.Fd < 0; });
  }
  for (TConnection& c : connections)
    close(c.Fd);
}

} // namespace lyn::test
