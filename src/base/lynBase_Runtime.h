// The runtime roots every class of the library stands on: TObject, TPersistent, TComponent and
// the Exception family, plus the small formatting helper their messages use.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lyn {

using TlynBytes = std::vector<uint8_t>;
using TDateTime = double; // days since 1899-12-30, local clock

// printf-style formatting for exception messages ("List index out of bounds (%d)").
std::string Format(const char* aFormat, ...) __attribute__((format(printf, 1, 2)));

// The class name of an object's dynamic type, without the namespace ("TlynSTUNServer").
std::string ClassNameOf(const std::type_info& aType);

class TObject {
public:
  TObject() = default;
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
  virtual ~TObject() = default;
  virtual std::string ClassName() const;
};

// Root of the system's exception family. Guards that catch "the system's exceptions" catch this
// type and nothing else. Clone() gives the copies that queued events carry.
class Exception : public std::exception {
public:
  explicit Exception(std::string aMessage) : FMessage(std::move(aMessage)) {}
  ~Exception() override = default;
  const std::string& Message() const noexcept { return FMessage; }
  void SetMessage(std::string aMessage) { FMessage = std::move(aMessage); }
  const char* what() const noexcept override { return FMessage.c_str(); }
  virtual std::string ClassName() const;
  virtual std::unique_ptr<Exception> Clone() const { return std::make_unique<Exception>(*this); }
  // Throws a copy of this exception with its dynamic type intact.
  [[noreturn]] virtual void Raise() const { throw *this; }

private:
  std::string FMessage;
};

// Declares an exception class of the family with the base's constructors, Clone and Raise.
#define LYN_DECLARE_EXCEPTION(Name, Base)                                                          \
  class Name : public Base {                                                                       \
  public:                                                                                          \
    using Base::Base;                                                                              \
    std::unique_ptr<::lyn::Exception> Clone() const override {                                     \
      return std::make_unique<Name>(*this);                                                        \
    }                                                                                              \
    [[noreturn]] void Raise() const override { throw *this; }                                      \
  }

LYN_DECLARE_EXCEPTION(EConvertError, Exception);
LYN_DECLARE_EXCEPTION(EListError, Exception);
LYN_DECLARE_EXCEPTION(EAbstractError, Exception);
LYN_DECLARE_EXCEPTION(EArgumentException, Exception);
LYN_DECLARE_EXCEPTION(EInvalidOperation, Exception);
LYN_DECLARE_EXCEPTION(EFOpenError, Exception);
LYN_DECLARE_EXCEPTION(EFCreateError, EFOpenError);
// Root of the socket layer's errors (socket failures, the log writer's misuse).
LYN_DECLARE_EXCEPTION(EIdException, Exception);

// Raises EAbstractError for an accessor a class does not implement.
[[noreturn]] void AbstractError(const TObject* aSelf, const char* aMethod);

class TPersistent : public TObject {
public:
  // Copies the source's state. The base knows no source and raises EConvertError
  // "Cannot assign a %s to a %s" (source class name or "nil", then this class name).
  virtual void Assign(const TPersistent* Source);

protected:
  [[noreturn]] void AssignError(const TPersistent* Source) const;
};

// An option object whose changes someone must hear of: the STUN server keeps a snapshot of its
// options for the threads that serve requests and replaces it on every change. Every setter and
// Assign of a derived class calls Changed(). A part (an option object owned by another) reports
// its changes as changes of its owner, so a change anywhere in a tree reaches the hook of the
// tree's root. While an Assign runs (a TUpdate is held) the reports wait and one follows at its
// end, so a tree copied in is reported whole, never half copied. Options are changed from one
// thread at a time; the hook runs on that thread.
class TlynOptionsPersistent : public TPersistent {
public:
  TlynOptionsPersistent() = default;
  // A copy starts on its own, with neither the owner nor the hook of the original.
  TlynOptionsPersistent(const TlynOptionsPersistent&) : TPersistent() {}
  TlynOptionsPersistent& operator=(const TlynOptionsPersistent&) { return *this; }

  // Runs after each change of this object or of its parts (once for an Assign).
  void SetChangeHook(std::function<void()> aHook) { FChangeHook = std::move(aHook); }

protected:
  void Changed();
  // aPart's changes are reported as changes of this object.
  void Adopt(TlynOptionsPersistent& aPart) { aPart.FOwner = this; }

  // Holds the reports of an object back while it lives, then reports once if anything changed.
  class TUpdate {
  public:
    explicit TUpdate(TlynOptionsPersistent& aOptions) : FOptions(aOptions) { ++FOptions.FUpdating; }
    TUpdate(const TUpdate&) = delete;
    TUpdate& operator=(const TUpdate&) = delete;
    ~TUpdate() {
      if (--FOptions.FUpdating == 0 && FOptions.FPending) FOptions.Changed();
    }

  private:
    TlynOptionsPersistent& FOptions;
  };

private:
  TlynOptionsPersistent* FOwner = nullptr;
  std::function<void()> FChangeHook;
  int FUpdating = 0;
  bool FPending = false;
};

enum TComponentStateFlag : uint8_t { csLoading, csDesigning, csDestroying };

// A component with an owner, a name and state flags. The owner frees the components it owns
// (last inserted first) when it is destroyed; a component removes itself from its owner when
// it is destroyed first.
class TComponent : public TPersistent {
public:
  explicit TComponent(TComponent* AOwner = nullptr);
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;
  ~TComponent() override;

  TComponent* Owner() const { return FOwner; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& aName) { FName = aName; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int Index) const { return FComponents.at(static_cast<size_t>(Index)); }

  bool IsLoading() const { return HasState(csLoading); }
  bool IsDesigning() const { return HasState(csDesigning); }
  bool IsDestroying() const { return HasState(csDestroying); }
  bool HasState(TComponentStateFlag aFlag) const { return (FState.load() & (1u << aFlag)) != 0; }

  // Loading: setters with side effects only store their value until Loaded applies them.
  void BeginLoading() { SetState(csLoading, true); }
  virtual void Loaded() { SetState(csLoading, false); }
  // Marks the component (and what it owns) as being destroyed; event dispatch stops.
  virtual void Destroying();
  // Design mode is never set in a running program; tests of design-time paths use it.
  void SetDesigning(bool aValue) { SetState(csDesigning, aValue); }

protected:
  void SetState(TComponentStateFlag aFlag, bool aOn);

private:
  void InsertComponent(TComponent* AComponent);
  void RemoveComponent(TComponent* AComponent);

  TComponent* FOwner = nullptr;
  std::string FName;
  std::vector<TComponent*> FComponents;
  std::atomic<uint32_t> FState{0}; // read by worker threads (IsDestroying)
};

} // namespace lyn
