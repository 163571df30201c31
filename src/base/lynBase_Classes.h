// TlynComponent_Base: the root of every component of the library. It reports the library's
// version and answers the three framework-state questions descendants use as guards: event
// dispatch stops once destruction has begun, and setters with side effects (Active) only store
// their value while the component is loading or designing.
#pragma once

#include "lynBase_Runtime.h"

#include <string>

namespace lyn {

// The library's version, as every component reports it.
inline constexpr const char* cLynVersion = "4.5.0";

// True when the library's code runs inside a dynamically loaded library that the program did
// not link against (a plug-in), false when it runs in the program itself. Nothing drains the
// main thread's queue of posted calls inside such a plug-in, so socket components raise their
// events at once there by default. Decided once, at the first call.
bool IsLibraryModule();

class TlynComponent_Base : public TComponent {
public:
  explicit TlynComponent_Base(TComponent* AOwner = nullptr);

  std::string Version() const { return cLynVersion; }

  virtual bool IsDesigning() const;
  virtual bool IsDestroying() const;
  virtual bool IsLoading() const;
};

} // namespace lyn
