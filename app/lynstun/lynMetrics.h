// The program's metrics page: the server's counters in the Prometheus text format, served over
// HTTP at /metrics by a small server of its own threads.
#pragma once

#include "lynPageServer.h"
#include "lynSTUN_Counters.h"
#include "lynTCP_Server.h"
#include "lynTLS_Server.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lyn {

// The counters as a metrics page (text format 0.0.4): lynstun_requests_total{method,class},
// lynstun_answers_total{code}, lynstun_dropped_total{reason}, lynstun_nonces,
// lynstun_bytes_received_total, lynstun_bytes_sent_total, lynstun_listener_restarts_total,
// lynstun_connections_open, lynstun_connections_total, lynstun_connections_closed_total{reason}
// (the connections of the stream transport, aTCP), lynstun_tls_handshakes_total,
// lynstun_tls_handshake_failures_total{reason}, lynstun_tls_handshakes_in_progress,
// lynstun_tls_connections_open (aTLS), lynstun_log_lines_dropped_total, and
// lynstun_output_lines_dropped_total from aOutputLinesDropped (the program's standard output).
std::string MetricsText(const TlynSTUNServerCounters& aCounters,
                        const TlynTCPCounters& aTCP = TlynTCPCounters(),
                        const TlynTLSCounters& aTLS = TlynTLSCounters(),
                        uint64_t aOutputLinesDropped = 0);

// Serves GET /metrics with the text aPage makes at each request; anything else is 404. The
// page is made on the HTTP server's threads, so aPage must be safe to call from them. The HTTP
// server comes from the program's module lynstun-http.so, loaded at the first Start.
class TlynMetricsServer {
public:
  TlynMetricsServer();
  TlynMetricsServer(const TlynMetricsServer&) = delete;
  TlynMetricsServer& operator=(const TlynMetricsServer&) = delete;
  ~TlynMetricsServer();

  // Binds aIP:aPort (port 0: a free one) and starts serving; false with aError set when the
  // address cannot be bound or the module cannot be loaded.
  bool Start(const std::string& aIP, uint16_t aPort, std::function<std::string()> aPage,
             std::string& aError);
  // Also serves GET aPath (text/plain) with what aPage answers, from the next Start on; the
  // probes of load balancers and orchestrators (/healthz, /readyz) are such pages.
  void AddPage(const std::string& aPath, std::function<TlynPageAnswer()> aPage);
  // Stops serving and waits for the server's threads; harmless when not started.
  void Stop();
  // The bound port, once started.
  uint16_t Port() const;

private:
  std::unique_ptr<TlynPageServer> FServer;
  std::vector<std::pair<std::string, std::function<TlynPageAnswer()>>> FPages;
};

} // namespace lyn
