/*
 * Rethrows the error to read its message, then writes one line to standard error; other thrown
 * types get a generic line.
 */
#include "lynQueuedError.h"

#include <cstdio>

namespace lyn {

void ReportQueuedError(std::exception_ptr aError) {
  try {
    std::rethrow_exception(aError);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "lynstun: error in a queued call: %s\n", E.what());
  } catch (...) {
    std::fprintf(stderr, "lynstun: unknown error in a queued call\n");
  }
}

} // namespace lyn
