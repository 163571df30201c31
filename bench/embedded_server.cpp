// The STUN server component as a program embeds it for speed: NotifyEvents neNoSync, so every
// datagram is processed on its listener thread, and one binding.
//
//   embedded_server [--host IP] [--port N] [--long-term --user NAME:PASSWORD ...]
//
// Prints "ready PORT" on standard output once it answers; SIGINT or SIGTERM stops it.
#include <lynstun/lynstun.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

namespace {

int Usage(const std::string& aError) {
  if (!aError.empty()) std::fprintf(stderr, "embedded_server: %s\n", aError.c_str());
  std::fprintf(aError.empty() ? stdout : stderr,
               "Usage: embedded_server [--host IP] [--port N] [--long-term --user NAME:PASSWORD]\n"
               "Runs TlynSTUNServer with NotifyEvents neNoSync and one binding (default\n"
               "127.0.0.1, port 0: a free one). --long-term requires long-term credentials of\n"
               "the users given with --user (repeatable). Prints \"ready PORT\" once it listens;\n"
               "SIGINT or SIGTERM stops it.\n");
  return aError.empty() ? 0 : 2;
}

} // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  long port = 0;
  bool longTerm = false;
  std::map<std::string, std::string> users;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Usage("");
    if (arg == "--long-term") {
      longTerm = true;
      continue;
    }
    if (arg != "--host" && arg != "--port" && arg != "--user")
      return Usage("unknown argument '" + arg + "'");
    if (i + 1 >= argc) return Usage(arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--host") {
      host = value;
    } else if (arg == "--port") {
      char* end = nullptr;
      port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end || port < 0 || port > 65535)
        return Usage("--port: '" + value + "' is not a port number");
    } else {
      const size_t colon = value.find(':');
      if (colon == std::string::npos || colon == 0)
        return Usage("--user: '" + value + "' is not NAME:PASSWORD");
      users[value.substr(0, colon)] = value.substr(colon + 1);
    }
  }
  if (longTerm && users.empty()) return Usage("--long-term needs at least one --user");

  // Blocked before the listener threads exist, so they inherit the mask and only the wait
  // below takes the signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  lyn::TlynSTUNServer server(nullptr);
  server.SetNotifyEvents(lyn::neNoSync);
  // Handlers run on the listener thread; the password table is only read there.
  server.OnSTUNException = [](lyn::TObject*, const lyn::Exception& E) {
    std::fprintf(stderr, "#exception: %s\n", E.Message().c_str());
  };
  server.OnSTUNRequestAuthorization = [&users](lyn::TObject*, const lyn::TlynSTUN_Message*,
                                               const std::string& aUsername, const std::string&,
                                               std::string& Password) {
    const auto it = users.find(aUsername);
    if (it != users.end()) Password = it->second;
  };
  server.STUNOptions()->Authentication()->SetEnabled(longTerm);
  server.STUNOptions()->Authentication()->LongTermCredentials()->SetEnabled(longTerm);

  server.Bindings()->Clear();
  lyn::TIdSocketHandle* binding = server.Bindings()->Add();
  binding->SetIP(host);
  binding->SetPort(static_cast<uint16_t>(port));
  binding->SetIPVersion(host.find(':') != std::string::npos ? lyn::Id_IPv6 : lyn::Id_IPv4);
  server.SetActive(true);
  if (!server.Active()) {
    std::fprintf(stderr, "embedded_server: cannot listen on %s port %ld\n", host.c_str(), port);
    return 1;
  }
  std::printf("ready %u\n", static_cast<unsigned>(server.Bindings()->Items(0)->Port()));
  std::fflush(stdout);

  const timespec step{0, 100 * 1000 * 1000};
  for (;;) {
    const int signal = sigtimedwait(&stopSignals, nullptr, &step);
    if (signal == SIGINT || signal == SIGTERM) break;
    lyn::ProcessMainThreadQueue(); // nothing is queued under neNoSync; kept for completeness
  }
  server.SetActive(false);
  return 0;
}
