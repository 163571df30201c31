#include "lynMetrics.h"

#include <httplib.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace lyn {

namespace {

void Header(std::string& aText, const char* aName, const char* aType, const char* aHelp) {
  aText += "# HELP ";
  aText += aName;
  aText += ' ';
  aText += aHelp;
  aText += "\n# TYPE ";
  aText += aName;
  aText += ' ';
  aText += aType;
  aText += '\n';
}

void Sample(std::string& aText, const char* aName, const std::string& aLabels, uint64_t aValue) {
  aText += aName;
  if (!aLabels.empty()) aText += "{" + aLabels + "}";
  aText += ' ';
  aText += std::to_string(aValue);
  aText += '\n';
}

} // namespace

std::string MetricsText(const TlynSTUNServerCounters& aCounters) {
  std::string text;
  Header(text, "lynstun_requests_total", "counter", "STUN messages received, by method and class.");
  for (int m = 0; m < scmCount; ++m)
    for (int c = 0; c < 4; ++c)
      Sample(text, "lynstun_requests_total",
             std::string("method=\"") +
                 STUNCounterMethodName(static_cast<TlynSTUNCounterMethod>(m)) + "\",class=\"" +
                 STUNCounterClassName(static_cast<TlynStunMessageClass>(c)) + "\"",
             aCounters.Requests[m][c]);
  Header(text, "lynstun_answers_total", "counter", "Answers sent, by code (200 is success).");
  for (int i = 0; i < cSTUNCountedCodeCount; ++i)
    Sample(text, "lynstun_answers_total", "code=\"" + STUNAnswerCodeName(i) + "\"",
           aCounters.Answers[i]);
  Header(text, "lynstun_dropped_total", "counter", "Datagrams left without an answer, by reason.");
  for (int r = 0; r < sdrCount; ++r)
    Sample(text, "lynstun_dropped_total",
           std::string("reason=\"") + STUNDropReasonName(static_cast<TlynSTUNDropReason>(r)) + "\"",
           aCounters.Dropped[r]);
  Header(text, "lynstun_nonces", "gauge", "Nonces the server keeps.");
  Sample(text, "lynstun_nonces", "", aCounters.Nonces);
  Header(text, "lynstun_bytes_received_total", "counter", "Bytes of datagrams received.");
  Sample(text, "lynstun_bytes_received_total", "", aCounters.BytesReceived);
  Header(text, "lynstun_bytes_sent_total", "counter", "Bytes of answers sent.");
  Sample(text, "lynstun_bytes_sent_total", "", aCounters.BytesSent);
  Header(text, "lynstun_listener_restarts_total", "counter",
         "Starts and restarts of the listeners by the watchdog.");
  Sample(text, "lynstun_listener_restarts_total", "", aCounters.ListenerRestarts);
  return text;
}

TlynMetricsServer::TlynMetricsServer() = default;

TlynMetricsServer::~TlynMetricsServer() {
  Stop();
}

bool TlynMetricsServer::Start(const std::string& aIP, uint16_t aPort,
                              std::function<std::string()> aPage, std::string& aError) {
  Stop();
  auto server = std::make_unique<httplib::Server>();
  server->Get("/metrics",
              [page = std::move(aPage)](const httplib::Request&, httplib::Response& aResponse) {
                aResponse.set_content(page(), "text/plain; version=0.0.4; charset=utf-8");
              });
  // The library's default is SO_REUSEPORT, which lets a second instance of the same user bind
  // the same metrics port and take every other scrape; SO_REUSEADDR alone still allows a quick
  // restart while connections of the previous run linger.
  server->set_socket_options([](socket_t aSocket) {
    const int yes = 1;
    setsockopt(aSocket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  int port = aPort;
  errno = 0;
  if (aPort == 0) {
    port = server->bind_to_any_port(aIP);
    if (port < 0) port = 0;
  } else if (!server->bind_to_port(aIP, aPort)) {
    port = 0;
  }
  if (port <= 0) {
    aError = errno != 0 ? std::strerror(errno) : "cannot bind";
    return false;
  }
  FPort = static_cast<uint16_t>(port);
  httplib::Server* raw = server.get();
  FServer = std::move(server);
  FThread = std::thread([raw] { raw->listen_after_bind(); });
  return true;
}

void TlynMetricsServer::Stop() {
  if (!FServer) return;
  FServer->stop();
  if (FThread.joinable()) FThread.join();
  FServer.reset();
  FPort = 0;
}

} // namespace lyn
