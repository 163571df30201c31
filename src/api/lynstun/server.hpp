// lynstun's small embedding API: a STUN server configured by one value, started and stopped by
// two calls, asked for passwords by a callback that returns one.
//
//   lyn::ServerConfig config;
//   config.listen = {{"0.0.0.0", 3478}};
//   lyn::Server server(config);
//   if (std::string error = server.start(); !error.empty()) { /* report, give up */ }
//   ...
//   server.stop();
//
// The server answers on its own listener threads; callbacks run there, several at once, and must
// be thread-safe. The full component (TlynSTUNServer, <lynstun/lynstun.h>) stays available for
// programs that want its events and vetoes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lyn {

struct TlynSTUNServerCounters;

struct ServerConfig {
  // One UDP socket per entry. An address of either family, "0.0.0.0" or "::" for every address
  // of the host (answers then leave from the address each request reached). Port 0 lets the
  // system choose; Server::ports() says which.
  struct Listen {
    std::string address = "0.0.0.0";
    uint16_t port = 3478;
  };
  std::vector<Listen> listen = {Listen{}};
  // Listener threads per socket (SO_REUSEPORT when above 1).
  int threads = 1;

  // Long-term credentials (realm and nonce challenge). A request is answered only when its
  // MESSAGE-INTEGRITY verifies with the password password() returns for its user name;
  // std::nullopt, or an empty password, refuses the user. Shared secrets mint passwords for
  // user names of the form "EXPIRY[:NAME]" (see the README) without the callback.
  bool long_term = false;
  std::string realm = "Velmora";
  std::function<std::optional<std::string>(std::string_view user, std::string_view realm)> password;
  std::vector<std::string> shared_secrets;
  // Nonces that carry their own expiry and MAC, so that nothing is kept per nonce; servers with
  // the same nonce secrets accept each other's nonces (empty: a random secret of this server).
  bool stateless_nonces = true;
  std::vector<std::string> nonce_secrets;
  int nonce_lifetime_seconds = 600;

  // What a Binding success answer carries besides XOR-MAPPED-ADDRESS.
  bool fingerprint = false;
  bool software = true;
  bool response_origin = true;
  bool source_address = true;
  bool other_address = true;
  // Error answers per second to one source address (0: no limit).
  uint32_t error_answers_per_second = 0;

  // Redirect every request with 300 Try Alternate to this server.
  struct Alternate {
    std::string address;
    uint16_t port = 3478;
    std::string domain; // ALTERNATE-DOMAIN, optional
  };
  std::optional<Alternate> alternate;

  // Failures while serving (a datagram that could not be read or answered), as text.
  std::function<void(std::string_view message)> on_error;
};

class Server {
public:
  explicit Server(ServerConfig config = {});
  ~Server(); // stops the server first
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds every socket and starts answering. Returns an empty text when the server runs, else
  // why it does not (a port in use, an address of no interface, a bad option); it then holds no
  // socket. Starting a running server changes nothing.
  [[nodiscard]] std::string start();
  // Stops answering and closes every socket; returns once no callback runs any more.
  void stop();
  bool running() const;

  // The ports bound, in the order of config().listen (useful after port 0).
  std::vector<uint16_t> ports() const;
  const ServerConfig& config() const;
  // What the server counted so far; callable from any thread.
  TlynSTUNServerCounters counters() const;

private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

} // namespace lyn
