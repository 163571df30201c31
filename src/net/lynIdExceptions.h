// The socket layer's error classes and their messages. EIdException itself is a runtime root
// (lynBase_Runtime.h); everything the socket wrappers, bindings and UDP components raise derives
// from it.
#pragma once

#include "lynBase_Runtime.h"

#include <memory>
#include <string>

namespace lyn {

// Messages the user can meet, used exactly as written.
inline constexpr const char* RSCouldNotBindSocket = "Could not bind socket.";
inline constexpr const char* RSCannotBindRange = "Can not bind in port range (%d - %d)";
inline constexpr const char* RSInvalidPortRange = "Invalid Port Range (%d - %d)";
inline constexpr const char* RSIPVersionUnsupported =
    "The requested IPVersion / Address family is not supported.";
inline constexpr const char* RSPackageSizeTooBig = "Package Size Too Big.";
inline constexpr const char* RSNotAllBytesSent = "Not all bytes sent.";
inline constexpr const char* RSConnectionClosedGracefully = "Connection Closed Gracefully.";
inline constexpr const char* RSCannotSetIPVersionWhenConnected =
    "Cannot change IPVersion when connected";
inline constexpr const char* RSMustUseOpenProxy = "You must use proxyOpen";
inline constexpr const char* RSStackError = "Socket Error # %d\r\n%s";
inline constexpr const char* RSBindingsInUse = "Cannot remove a binding while it is in use";

// A failure reported by the operating system's socket interface. LastError is the OS error
// number (or the resolver's code for a failed name lookup).
class EIdSocketError : public EIdException {
public:
  using EIdException::EIdException;
  EIdSocketError(int AErrorCode, std::string aMessage)
      : EIdException(std::move(aMessage)), FLastError(AErrorCode) {}
  int LastError() const noexcept { return FLastError; }
  std::unique_ptr<::lyn::Exception> Clone() const override {
    return std::make_unique<EIdSocketError>(*this);
  }
  [[noreturn]] void Raise() const override { throw *this; }

private:
  int FLastError = 0;
};

// The handle given to an operation is not an open socket.
LYN_DECLARE_EXCEPTION(EIdNotASocket, EIdSocketError);
// sendto refused the datagram as too large for the transport.
LYN_DECLARE_EXCEPTION(EIdPackageSizeTooBig, EIdSocketError);
// A name lookup failed.
LYN_DECLARE_EXCEPTION(EIdResolveError, EIdSocketError);

LYN_DECLARE_EXCEPTION(EIdCouldNotBindSocket, EIdException);
LYN_DECLARE_EXCEPTION(EIdCanNotBindPortInRange, EIdException);
LYN_DECLARE_EXCEPTION(EIdInvalidPortRange, EIdException);
LYN_DECLARE_EXCEPTION(EIdIPVersionUnsupported, EIdException);
LYN_DECLARE_EXCEPTION(EIdNotAllBytesSent, EIdException);
LYN_DECLARE_EXCEPTION(EIdConnClosedGracefully, EIdException);
LYN_DECLARE_EXCEPTION(EIdCannotSetIPVersionWhenConnected, EIdException);
LYN_DECLARE_EXCEPTION(EIdMustUseOpenProxy, EIdException);
LYN_DECLARE_EXCEPTION(EIdBindingsInUse, EIdException);

// The OS description of an error number (strerror), thread-safe.
std::string SocketErrorText(int AErrorCode);

// The socket error for an OS error number: "Socket Error # %d\r\n%s" with the number and its
// description, as EIdNotASocket when the handle was not an open socket, else EIdSocketError.
[[noreturn]] void RaiseSocketError(int AErrorCode);
// RaiseSocketError with the calling thread's errno.
[[noreturn]] void RaiseLastSocketError();

} // namespace lyn
