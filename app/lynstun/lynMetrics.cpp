/*
 * Renders the server's counters as Prometheus text and serves them over HTTP. MetricsText writes
 * one HELP/TYPE header per metric, then one sample line for each value of its label, walking each
 * counter array up to its enum's count. TlynMetricsServer loads the HTTP module at the first Start
 * and builds the page server through the module's factory. Pages added before that load are
 * queued, then moved into the new server. Start always stops the previous serving first, so a
 * later Start with another address reuses the same loaded server.
 */
#include "lynMetrics.h"

#include "lynCompanion.h"

#include <dlfcn.h>

namespace lyn {

namespace {

// Start looks this name up through CompanionPath and asks the module for its factory by
// cNewPageServerSymbol.
constexpr const char* cHttpModule = "lynstun-http.so";

// Appends both comment lines of one metric, each ending in a newline; Header(t, "lynstun_nonces",
// "gauge", "Nonces the server keeps.") adds "# HELP lynstun_nonces Nonces the server keeps.\n#
// TYPE lynstun_nonces gauge\n".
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

// aLabels comes without braces; empty labels give a bare name. With "lynstun_answers_total",
// code="200" and 5 the line is lynstun_answers_total{code="200"} 5.
void Sample(std::string& aText, const char* aName, const std::string& aLabels, uint64_t aValue) {
  aText += aName;
  if (!aLabels.empty()) aText += "{" + aLabels + "}";
  aText += ' ';
  aText += std::to_string(aValue);
  aText += '\n';
}

} // namespace

std::string MetricsText(const TlynSTUNServerCounters& aCounters, const TlynTCPCounters& aTCP,
                        const TlynTLSCounters& aTLS, uint64_t aOutputLinesDropped) {
  std::string text;
  Header(text, "lynstun_requests_total", "counter", "STUN messages received, by method and class.");
  // Every method and class pair is written, zero counts included, giving scmCount times 4 lines;
  // the class index runs over four values cast to TlynStunMessageClass.
  for (int m = 0; m < scmCount; ++m)
    for (int c = 0; c < 4; ++c)
      Sample(text, "lynstun_requests_total",
             std::string("method=\"") +
                 STUNCounterMethodName(static_cast<TlynSTUNCounterMethod>(m)) + "\",class=\"" +
                 STUNCounterClassName(static_cast<TlynStunMessageClass>(c)) + "\"",
             aCounters.Requests[m][c]);
  Header(text, "lynstun_answers_total", "counter", "Answers sent, by code (200 is success).");
  // Answers are indexed by position, and the code label is the name STUNAnswerCodeName gives for
  // that same position.
  for (int i = 0; i < cSTUNCountedCodeCount; ++i)
    Sample(text, "lynstun_answers_total", "code=\"" + STUNAnswerCodeName(i) + "\"",
           aCounters.Answers[i]);
  Header(text, "lynstun_dropped_total", "counter", "Datagrams left without an answer, by reason.");
  for (int r = 0; r < sdrCount; ++r)
    Sample(text, "lynstun_dropped_total",
           std::string("reason=\"") + STUNDropReasonName(static_cast<TlynSTUNDropReason>(r)) + "\"",
           aCounters.Dropped[r]);
  Header(text, "lynstun_integrity_failures_total", "counter",
         "Requests whose MESSAGE-INTEGRITY did not verify (wrong password or unknown user).");
  Sample(text, "lynstun_integrity_failures_total", "", aCounters.IntegrityFailures);
  Header(text, "lynstun_nonces", "gauge", "Nonces the server keeps.");
  Sample(text, "lynstun_nonces", "", aCounters.Nonces);
  Header(text, "lynstun_bytes_received_total", "counter", "Bytes of datagrams received.");
  Sample(text, "lynstun_bytes_received_total", "", aCounters.BytesReceived);
  Header(text, "lynstun_bytes_sent_total", "counter", "Bytes of answers sent.");
  Sample(text, "lynstun_bytes_sent_total", "", aCounters.BytesSent);
  Header(text, "lynstun_listener_restarts_total", "counter",
         "Starts and restarts of the listeners by the watchdog.");
  Sample(text, "lynstun_listener_restarts_total", "", aCounters.ListenerRestarts);
  Header(text, "lynstun_connections_open", "gauge", "TCP connections open.");
  Sample(text, "lynstun_connections_open", "", aTCP.Open());
  Header(text, "lynstun_connections_total", "counter",
         "TCP connections accepted, those refused at once included.");
  Sample(text, "lynstun_connections_total", "", aTCP.Accepted);
  Header(text, "lynstun_connections_closed_total", "counter", "TCP connections closed, by reason.");
  for (int r = 0; r < tcrCount; ++r)
    Sample(text, "lynstun_connections_closed_total",
           std::string("reason=\"") + TCPCloseReasonName(static_cast<TlynTCPCloseReason>(r)) + "\"",
           aTCP.Closed[r]);
  Header(text, "lynstun_tls_handshakes_total", "counter", "TLS handshakes completed.");
  Sample(text, "lynstun_tls_handshakes_total", "", aTLS.Handshakes);
  Header(text, "lynstun_tls_handshake_failures_total", "counter",
         "TLS handshakes that did not finish, by reason.");
  for (int f = 0; f < tlfCount; ++f)
    Sample(text, "lynstun_tls_handshake_failures_total",
           std::string("reason=\"") + TLSFailureName(static_cast<TlynTLSFailure>(f)) + "\"",
           aTLS.Failed[f]);
  Header(text, "lynstun_tls_handshakes_in_progress", "gauge", "TLS handshakes in progress.");
  Sample(text, "lynstun_tls_handshakes_in_progress", "", aTLS.InProgress);
  Header(text, "lynstun_tls_connections_open", "gauge",
         "TLS connections open (also counted in lynstun_connections_open).");
  Sample(text, "lynstun_tls_connections_open", "", aTLS.Open);
  Header(text, "lynstun_log_lines_dropped_total", "counter",
         "Traffic-log lines that could not be written (the answers went out).");
  Sample(text, "lynstun_log_lines_dropped_total", "", aCounters.LogLinesDropped);
  Header(text, "lynstun_output_lines_dropped_total", "counter",
         "Lines of standard output dropped because it could not take them.");
  Sample(text, "lynstun_output_lines_dropped_total", "", aOutputLinesDropped);
  return text;
}

TlynMetricsServer::TlynMetricsServer() = default;

TlynMetricsServer::~TlynMetricsServer() {
  Stop();
}

bool TlynMetricsServer::Start(const std::string& aIP, uint16_t aPort,
                              std::function<std::string()> aPage, std::string& aError) {
  // Any earlier serving ends before the new bind, so only one listener exists at a time.
  Stop();
  if (!FServer) {
    // Loaded once and kept: a module with threads behind it is not worth unloading.
    const std::string path = CompanionPath(cHttpModule);
    // RTLD_NOW resolves all the module's symbols at load, so an incomplete module fails here.
    // RTLD_LOCAL keeps its symbols out of the process's global lookup.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto create =
        module ? reinterpret_cast<TlynNewPageServer>(dlsym(module, cNewPageServerSymbol)) : nullptr;
    // A failed dlopen or a missing factory leaves FServer null, so the next Start tries loading
    // again. The message is the loader's own, or the path when the loader gives none.
    if (!create) {
      const char* why = dlerror();
      aError = "cannot load the HTTP module: " + std::string(why ? why : path);
      return false;
    }
    // Pages queued by AddPage go to the new server once, and the queue is emptied so later pages
    // go straight to the server.
    FServer.reset(create());
    for (auto& [pagePath, page] : FPages)
      FServer->AddPage(pagePath, std::move(page));
    FPages.clear();
  }
  // The metrics page's path and content type are fixed here; the 0.0.4 version names the
  // Prometheus text format MetricsText writes.
  return FServer->Start(aIP, aPort, "/metrics", "text/plain; version=0.0.4; charset=utf-8",
                        std::move(aPage), aError);
}

// Before the module is loaded there is no server yet, so the page waits in FPages until the first
// successful load.
void TlynMetricsServer::AddPage(const std::string& aPath, std::function<TlynPageAnswer()> aPage) {
  if (FServer)
    FServer->AddPage(aPath, std::move(aPage));
  else
    FPages.emplace_back(aPath, std::move(aPage));
}

void TlynMetricsServer::Stop() {
  if (FServer) FServer->Stop();
}

// Gives 0 while no server has been created.
uint16_t TlynMetricsServer::Port() const {
  return FServer ? FServer->Port() : 0;
}

} // namespace lyn
