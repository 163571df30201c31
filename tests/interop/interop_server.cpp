// A STUN server for the interop tests: embeds TlynSTUNServer on an ephemeral loopback port,
// prints "ready PORT" once it listens, and stops on SIGTERM or SIGINT.
//   interop_server [--long-term USER:PASSWORD] [--auth-secret SECRET] [--fingerprint] [--ipv6]
// --auth-secret takes time-limited credentials minted from SECRET, with stateless nonces.
#include <lynstun/lynstun.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <signal.h>

int main(int argc, char** argv) {
  std::string user, password, secret;
  bool fingerprint = false, ipv6 = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--long-term" && i + 1 < argc) {
      const std::string credentials = argv[++i];
      const auto colon = credentials.find(':');
      user = credentials.substr(0, colon);
      password = colon == std::string::npos ? "" : credentials.substr(colon + 1);
    } else if (arg == "--auth-secret" && i + 1 < argc) {
      secret = argv[++i];
    } else if (arg == "--fingerprint") {
      fingerprint = true;
    } else if (arg == "--ipv6") {
      ipv6 = true;
    } else {
      std::fprintf(stderr, "interop_server: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  // SIGTERM and SIGINT are taken by sigwait below; blocked before the server's threads start,
  // so that none of them gets one.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  lyn::TlynSTUNServer server;
  server.SetNotifyEvents(lyn::neNoSync);
  lyn::TIdSocketHandle* binding = server.Bindings()->Add();
  binding->SetIP(ipv6 ? "::1" : "127.0.0.1");
  binding->SetIPVersion(ipv6 ? lyn::Id_IPv6 : lyn::Id_IPv4);
  binding->SetPort(0);
  server.STUNOptions()->SetFingerprint(fingerprint);
  lyn::TlynSTUNServer_Authentication_LongTermCredentials* longTerm =
      server.STUNOptions()->Authentication()->LongTermCredentials();
  if (!user.empty() || !secret.empty()) {
    server.STUNOptions()->Authentication()->SetEnabled(true);
    longTerm->SetEnabled(true);
  }
  if (!secret.empty()) {
    longTerm->SharedSecret()->SetSecrets({secret});
    longTerm->StatelessNonce()->SetEnabled(true);
  }
  server.OnSTUNRequestAuthorization = [&](lyn::TObject*, const lyn::TlynSTUN_Message*,
                                          const std::string& aUsername, const std::string&,
                                          std::string& Password) {
    if (!user.empty() && aUsername == user) Password = password;
  };
  server.OnSTUNException = [](lyn::TObject*, const lyn::Exception& E) {
    std::printf("exception: %s\n", E.Message().c_str());
    std::fflush(stdout);
  };
  server.SetActive(true);
  if (!server.Active()) {
    std::printf("failed to start\n");
    return 1;
  }
  std::printf("ready %u\n", static_cast<unsigned>(server.Bindings()->Items(0)->Port()));
  std::fflush(stdout);
  int stop = 0;
  sigwait(&stops, &stop);
  server.SetActive(false);
  return 0;
}
