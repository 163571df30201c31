// The HTTP server behind the metrics page, in a module of its own (lynstun-http.so) that the
// program loads only when --metrics asks for it: the HTTP library and what it links (TLS,
// compression) would otherwise sit in every lynstun process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace lyn {

// What a page added with AddPage answers: an HTTP status and a plain text.
struct TlynPageAnswer {
  int Status = 200;
  std::string Text;
};

// Serves GET of one path with the text aPage makes at each request, and of the pages added
// before, from threads of its own; anything else is 404.
class TlynPageServer {
public:
  virtual ~TlynPageServer() = default;
  // Also serves GET aPath (text/plain) with what aPage answers, from the next Start on.
  virtual void AddPage(const std::string& aPath, std::function<TlynPageAnswer()> aPage) = 0;
  // Binds aIP:aPort (port 0: a free one) and starts serving; false with aError set when the
  // address cannot be bound.
  virtual bool Start(const std::string& aIP, uint16_t aPort, const std::string& aPath,
                     const std::string& aContentType, std::function<std::string()> aPage,
                     std::string& aError) = 0;
  // Stops serving and waits for the server's threads; harmless when not started.
  virtual void Stop() = 0;
  // The bound port, once started.
  virtual uint16_t Port() const = 0;
};

// The module's one entry point: a new server, owned by the caller.
using TlynNewPageServer = TlynPageServer* (*)();
inline constexpr const char* cNewPageServerSymbol = "lynNewPageServer";

} // namespace lyn
