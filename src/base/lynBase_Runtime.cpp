/*
 * Implements the runtime roots: printf-style formatting, demangled class names for messages, the
 * errors raised by abstract accessors and failed Assign calls, change reporting for option trees,
 * and component ownership. In that ownership, an owner deletes its children when destroyed and
 * each child unlinks itself from its owner.
 */
#include "lynBase_Runtime.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

namespace lyn {

std::string Format(const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  va_list copy;
  // Measuring consumes a va_list, so the first pass runs on a copy and args stays fresh for the
  // second.
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, aFormat, copy);
  va_end(copy);
  std::string result;
  // A zero count or a format error, which gives a negative count, yields an empty string.
  if (needed > 0) {
    result.resize(static_cast<size_t>(needed));
    // size()+1 lets vsnprintf write its terminator into the string's own terminator slot; for
    // "List index out of bounds (%d)" with 7, needed is 28 and the buffer size passed is 29.
    std::vsnprintf(result.data(), result.size() + 1, aFormat, args);
  }
  va_end(args);
  return result;
}

std::string ClassNameOf(const std::type_info& aType) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(aType.name(), nullptr, nullptr, &status), std::free);
  // When demangling fails, the raw type name is used.
  std::string name = (status == 0 && demangled) ? demangled.get() : aType.name();
  // Keep the last component of a qualified name: "lyn::TlynSTUNServer" -> "TlynSTUNServer".
  const auto pos = name.rfind("::");
  if (pos != std::string::npos) name.erase(0, pos + 2);
  return name;
}

std::string TObject::ClassName() const {
  // typeid on a polymorphic object gives its dynamic type.
  return ClassNameOf(typeid(*this));
}

std::string Exception::ClassName() const {
  return ClassNameOf(typeid(*this));
}

void AbstractError(const TObject* aSelf, const char* aMethod) {
  throw EAbstractError(
      Format("Abstract Error: %s.%s", aSelf ? aSelf->ClassName().c_str() : "nil", aMethod));
}

void TPersistent::Assign(const TPersistent* Source) {
  AssignError(Source);
}

void TPersistent::AssignError(const TPersistent* Source) const {
  const std::string source = Source ? Source->ClassName() : std::string("nil");
  throw EConvertError(Format("Cannot assign a %s to a %s", source.c_str(), ClassName().c_str()));
}

void TlynOptionsPersistent::Changed() {
  // Inside a TUpdate only the pending flag is set; the TUpdate that brings the count back to 0
  // reports once.
  if (FUpdating > 0) {
    FPending = true;
    return;
  }
  FPending = false;
  // An owned part reports to its owner instead of its own hook, so reports climb to the root.
  if (FOwner)
    FOwner->Changed();
  else if (FChangeHook)
    FChangeHook();
}

TComponent::TComponent(TComponent* AOwner) {
  if (AOwner) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  // Marks the whole subtree as destroying before any child is freed.
  Destroying();
  // Free what we own, last first; each child's destructor removes it from our list.
  while (!FComponents.empty()) {
    TComponent* child = FComponents.back();
    delete child;
  }
  if (FOwner) FOwner->RemoveComponent(this);
}

void TComponent::Destroying() {
  // Stops the recursion at a component already marked.
  if (IsDestroying()) return;
  SetState(csDestroying, true);
  for (TComponent* child : FComponents)
    child->Destroying();
}

void TComponent::SetState(TComponentStateFlag aFlag, bool aOn) {
  // Atomic read-modify-write for worker threads reading IsDestroying; csDestroying (2) sets the
  // bit of value 4.
  if (aOn)
    FState.fetch_or(1u << aFlag);
  else
    FState.fetch_and(~(1u << aFlag));
}

void TComponent::InsertComponent(TComponent* AComponent) {
  FComponents.push_back(AComponent);
  AComponent->FOwner = this;
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  auto it = std::find(FComponents.begin(), FComponents.end(), AComponent);
  if (it != FComponents.end()) FComponents.erase(it);
  // FOwner is cleared even when the child was not in the list.
  AComponent->FOwner = nullptr;
}

} // namespace lyn
