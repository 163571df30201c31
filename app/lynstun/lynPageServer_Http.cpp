// The page server of lynstun-http.so, on the HTTP library.
#include "lynPageServer.h"

#include <httplib.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

class THttpPageServer final : public lyn::TlynPageServer {
public:
  ~THttpPageServer() override { Stop(); }

  void AddPage(const std::string& aPath, std::function<lyn::TlynPageAnswer()> aPage) override {
    FPages.emplace_back(aPath, std::move(aPage));
  }

  bool Start(const std::string& aIP, uint16_t aPort, const std::string& aPath,
             const std::string& aContentType, std::function<std::string()> aPage,
             std::string& aError) override {
    Stop();
    auto server = std::make_unique<httplib::Server>();
    server->Get(aPath, [page = std::move(aPage), aContentType](const httplib::Request&,
                                                               httplib::Response& aResponse) {
      aResponse.set_content(page(), aContentType.c_str());
    });
    for (const auto& [path, page] : FPages)
      server->Get(path, [page](const httplib::Request&, httplib::Response& aResponse) {
        const lyn::TlynPageAnswer answer = page();
        aResponse.status = answer.Status;
        aResponse.set_content(answer.Text + "\n", "text/plain; charset=utf-8");
      });
    // The library's default is SO_REUSEPORT, which lets a second instance of the same user bind
    // the same port and take every other request; SO_REUSEADDR alone still allows a quick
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

  void Stop() override {
    if (!FServer) return;
    FServer->stop();
    if (FThread.joinable()) FThread.join();
    FServer.reset();
    FPort = 0;
  }

  uint16_t Port() const override { return FPort; }

private:
  std::unique_ptr<httplib::Server> FServer;
  std::thread FThread;
  uint16_t FPort = 0;
  std::vector<std::pair<std::string, std::function<lyn::TlynPageAnswer()>>> FPages;
};

} // namespace

extern "C" __attribute__((visibility("default"))) lyn::TlynPageServer* lynNewPageServer() {
  return new THttpPageServer;
}
