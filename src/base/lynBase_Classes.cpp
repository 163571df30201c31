#include "lynBase_Classes.h"

#include <dlfcn.h>
#include <link.h>

namespace lyn {

namespace {

bool DetectLibraryModule() {
  void* const self = reinterpret_cast<void*>(&IsLibraryModule);
  Dl_info info{};
  link_map* module = nullptr;
  if (dladdr1(self, &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0 || !module)
    return false;
  // The dynamic linker names the main program's module with an empty string.
  if (module->l_name == nullptr || module->l_name[0] == '\0') return false;
  // A shared build of the library that the program links against sits in the global scope, so
  // its exported symbols resolve to this very code; a plug-in loaded with local scope does not.
  if (info.dli_sname != nullptr && dlsym(RTLD_DEFAULT, info.dli_sname) == self) return false;
  return true;
}

} // namespace

bool IsLibraryModule() {
  static const bool isLibrary = DetectLibraryModule();
  return isLibrary;
}

TlynComponent_Base::TlynComponent_Base(TComponent* AOwner) : TComponent(AOwner) {}

bool TlynComponent_Base::IsDesigning() const {
  return TComponent::IsDesigning();
}

bool TlynComponent_Base::IsDestroying() const {
  return TComponent::IsDestroying();
}

bool TlynComponent_Base::IsLoading() const {
  return TComponent::IsLoading();
}

} // namespace lyn
