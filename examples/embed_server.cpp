// A small program that embeds lynstun's STUN server component.
//
//   embed_server [PORT]        answers Binding requests on 127.0.0.1:PORT (default 3478) until
//                              Ctrl+C; accepts the user "demo" with the password "demo-pass"
//                              when a request carries credentials
//   embed_server --self-check  starts on a free loopback port, sends itself one Binding request,
//                              checks the answer and exits 0 when it is right
#include <lynstun/lynstun.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Configures the component to listen on 127.0.0.1:aPort and starts it. True when it runs.
bool StartServer(lyn::TlynSTUNServer& aServer, uint16_t aPort) {
  // Handlers run on the listener threads (neNoSync): the program has no event loop that could
  // run them on the main thread. They must therefore be thread-safe.
  aServer.SetNotifyEvents(lyn::neNoSync);
  aServer.OnSTUNException = [](lyn::TObject*, const lyn::Exception& E) {
    std::fprintf(stderr, "exception: %s\n", E.Message().c_str());
  };
  aServer.OnSTUNRequestAuthorization = [](lyn::TObject*, const lyn::TlynSTUN_Message*,
                                          const std::string& aUsername, const std::string&,
                                          std::string& Password) {
    if (aUsername == "demo") Password = "demo-pass"; // unknown users keep an empty password
  };

  // One binding on the loopback address; port 0 lets the system choose a free one.
  aServer.Bindings()->Clear();
  lyn::TIdSocketHandle* binding = aServer.Bindings()->Add();
  binding->SetIP("127.0.0.1");
  binding->SetPort(aPort);
  aServer.SetActive(true);
  return aServer.Active(); // activation failures are not raised: ask whether it runs
}

// Sends a Binding request to 127.0.0.1:aPort and checks the answer.
bool SelfCheck(uint16_t aPort) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
  socklen_t len = sizeof local;
  getsockname(s, reinterpret_cast<sockaddr*>(&local), &len);

  // The request, written with the library's codec.
  lyn::TlynBytes transaction(lyn::cSTUN_TransactionIdSize);
  lyn::RandomBytes(transaction.data(), transaction.size());
  lyn::TlynSTUN_Message request;
  request.Header()->SetMessageType_Class(lyn::stmcRequest);
  request.Header()->SetMessageType_Method(lyn::stmmBinding);
  request.Header()->SetMagicCookie(lyn::cSTUN_MagicCookie);
  request.Header()->SetTransactionId(transaction);
  request.SetFingerprint(lyn::stfsFingerprintValid); // append a FINGERPRINT
  lyn::TlynBytes bytes = request.Write();

  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(aPort);
  sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);

  pollfd p{s, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) {
    std::fprintf(stderr, "self-check: no answer\n");
    close(s);
    return false;
  }
  lyn::TlynBytes answer(8192);
  ssize_t n = recv(s, answer.data(), answer.size(), 0);
  close(s);
  if (n <= 0) return false;
  answer.resize(static_cast<size_t>(n));

  lyn::TlynSTUN_Message response;
  response.Read(answer);
  auto* mapped = response.Attributes()->GetAttributeAs<lyn::TlynSTUN_Attribute_XOR_MAPPED_ADDRESS>(
      lyn::stmaXOR_Mapped_Address);
  bool ok = lyn::GetMessageClass(response.Header()->MessageType()) == lyn::stmcResponseSuccess &&
            response.Header()->TransactionId() == transaction && mapped &&
            mapped->Address() == "127.0.0.1" && mapped->Port() == ntohs(local.sin_port);
  if (ok)
    std::printf("self-check: answered with %s:%u\n", mapped->Address().c_str(),
                static_cast<unsigned>(mapped->Port()));
  else
    std::fprintf(stderr, "self-check: unexpected answer\n");
  return ok;
}

} // namespace

int main(int argc, char** argv) {
  const bool selfCheck = argc > 1 && std::string(argv[1]) == "--self-check";
  const uint16_t port = selfCheck ? 0 : argc > 1 ? static_cast<uint16_t>(std::atoi(argv[1])) : 3478;

  // Block the stop signals before the listener threads start, so they reach sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  lyn::TlynSTUNServer server; // the defaults: SOFTWARE on, no credentials required
  if (!StartServer(server, port)) {
    std::fprintf(stderr, "could not listen on 127.0.0.1:%u\n", static_cast<unsigned>(port));
    return 1;
  }
  const uint16_t bound = server.Bindings()->Items(0)->Port(); // the port really bound

  if (selfCheck) {
    bool ok = SelfCheck(bound);
    server.SetActive(false);
    return ok ? 0 : 1;
  }

  std::printf("STUN server on 127.0.0.1:%u; Ctrl+C stops it\n", static_cast<unsigned>(bound));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.SetActive(false); // destroying the server would stop it too
  return 0;
}
