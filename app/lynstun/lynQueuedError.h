// What happens to an error that escapes a call posted to the main thread, with or without the
// window.
#pragma once

#include <exception>

namespace lyn {

// Writes an error that escaped a queued call to standard error: the program goes on.
void ReportQueuedError(std::exception_ptr aError);

} // namespace lyn
