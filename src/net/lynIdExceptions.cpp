#include "lynIdExceptions.h"

#include <cerrno>
#include <cstring>

namespace lyn {

namespace {

// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer); accept both.
[[maybe_unused]] const char* ErrorTextOf(const char* aResult, const char*) {
  return aResult;
}
[[maybe_unused]] const char* ErrorTextOf(int aResult, const char* aBuffer) {
  return aResult == 0 ? aBuffer : "Unknown error";
}

} // namespace

std::string SocketErrorText(int AErrorCode) {
  char buffer[256] = {};
  return ErrorTextOf(strerror_r(AErrorCode, buffer, sizeof buffer), buffer);
}

void RaiseSocketError(int AErrorCode) {
  const std::string text = SocketErrorText(AErrorCode);
  std::string message = Format(RSStackError, AErrorCode, text.c_str());
  // A closed descriptor is reported like a handle that never was a socket.
  if (AErrorCode == ENOTSOCK || AErrorCode == EBADF)
    throw EIdNotASocket(AErrorCode, std::move(message));
  throw EIdSocketError(AErrorCode, std::move(message));
}

void RaiseLastSocketError() {
  RaiseSocketError(errno);
}

} // namespace lyn
