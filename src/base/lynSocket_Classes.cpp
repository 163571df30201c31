/*
 * Implements the socket component root, the per-peer connection root and the Assign copies of the
 * option objects. The component keeps its main lock and its six indexed locks on the heap behind
 * atomic slots, so once the destructor has emptied a slot, the enter, leave and Has calls find
 * null and do nothing. A connection holds its locks inline and takes them directly. Its Guid is
 * made on first read under its own mutex, and ResetConnectionFields clears the base fields for
 * reuse. Each option Assign copies field by field from a source of its own class and otherwise
 * passes the source to TPersistent::Assign.
 */
#include "lynSocket_Classes.h"

#include "lynBase_Helpers.h"

namespace lyn {

// ---- TlynSocketComponent_Base --------------------------------------------------------------

TlynSocketComponent_Base::TlynSocketComponent_Base(TComponent* AOwner)
    : TlynComponent_Base(AOwner) {
  // Every slot is filled before NotifyEvents is set, so no slot is null while the component is
  // alive.
  FCS.store(new TlynCriticalSection());
  for (auto& lock : FCSArray)
    lock.store(new TlynCriticalSection());
  FNotifyEvents.store(IsLibraryModule() ? neNoSync : neAsynchronous);
}

TlynSocketComponent_Base::~TlynSocketComponent_Base() {
  // Each lock leaves its slot before it is freed, so HasCS reads false from then on.
  delete FCS.exchange(nullptr);
  for (auto& lock : FCSArray)
    delete lock.exchange(nullptr);
}

void TlynSocketComponent_Base::SetNotifyEvents(TwsNotifyEvent aValue) {
  FNotifyEvents.store(aValue);
}

void TlynSocketComponent_Base::FreeConnection(TlynSocketConnection_Base* aConnection) {
  if (aConnection) aConnection->Free();
}

void TlynSocketComponent_Base::DoEnterCS() {
  // After the destructor has emptied the slot, entering does nothing rather than dereferencing
  // null.
  if (TlynCriticalSection* lock = FCS.load()) lock->Acquire();
}

void TlynSocketComponent_Base::DoEnterCSIndex(int aIndex) {
  // at() throws std::out_of_range for an index outside 0..5, whereas HasCSIndex simply answers
  // false.
  if (TlynCriticalSection* lock = FCSArray.at(static_cast<size_t>(aIndex)).load()) lock->Acquire();
}

void TlynSocketComponent_Base::DoLeaveCS() {
  if (TlynCriticalSection* lock = FCS.load()) lock->Release();
}

void TlynSocketComponent_Base::DoLeaveCSIndex(int aIndex) {
  if (TlynCriticalSection* lock = FCSArray.at(static_cast<size_t>(aIndex)).load()) lock->Release();
}

bool TlynSocketComponent_Base::HasCS() const {
  return FCS.load() != nullptr;
}

bool TlynSocketComponent_Base::HasCSIndex(int aIndex) const {
  // The range is checked before indexing, so -1 or 6 reads false without touching the array.
  return aIndex >= 0 && aIndex < cSocketCSCount &&
         FCSArray[static_cast<size_t>(aIndex)].load() != nullptr;
}

// ---- TlynSocketConnection_Base -------------------------------------------------------------

TlynSocketConnection_Base::TlynSocketConnection_Base() = default;

TlynSocketConnection_Base::~TlynSocketConnection_Base() = default;

void TlynSocketConnection_Base::Free() {
  // Freed is set before the delete so that other holders see the object going. After the next line
  // the object must not be touched.
  FFreed.store(true);
  delete this;
}

bool TlynSocketConnection_Base::GetActive() const {
  AbstractError(this, "GetActive");
}

std::string TlynSocketConnection_Base::GetGuid() const {
  // The lock makes check-and-create one step, so two threads reading first at the same moment get
  // the same Guid rather than two different ones.
  std::lock_guard<std::mutex> lock(FGuidLock);
  // An empty FGuid means none yet. A Guid a descendant stored is kept, and after
  // ResetConnectionFields the next read makes a fresh one.
  if (FGuid.empty()) FGuid = MakeGuid();
  return FGuid;
}

void TlynSocketConnection_Base::ResetConnectionFields() {
  FGuid.clear();
  // These setters store only when the value differs, so resetting counters that are already zero
  // writes nothing.
  SetRecBytes(0);
  SetSendBytes(0);
  FIP.clear();
  FLocalIP.clear();
  FLocalPort = 0;
  FPort = 0;
  FIPVersion = ipV4;
  // This assigns directly rather than through DoSetTransport, so a descendant's override of it is
  // not called during a reset.
  FTransport = trpUndefined;
  SetDisconnected(false);
  FRawException = nullptr;
  FData = nullptr;
}

std::string TlynSocketConnection_Base::MakeGuid() const {
  return NewGuidText();
}

std::string TlynSocketConnection_Base::GetIP() const {
  AbstractError(this, "GetIP");
}

std::string TlynSocketConnection_Base::GetLocalIP() const {
  AbstractError(this, "GetLocalIP");
}

int32_t TlynSocketConnection_Base::GetLocalPort() const {
  AbstractError(this, "GetLocalPort");
}

int32_t TlynSocketConnection_Base::GetPort() const {
  AbstractError(this, "GetPort");
}

TwsIPVersion TlynSocketConnection_Base::GetIPVersion() const {
  AbstractError(this, "GetIPVersion");
}

void TlynSocketConnection_Base::DoEnterCS() {
  FCS.Acquire();
}

void TlynSocketConnection_Base::DoEnterCSIndex(int aIndex) {
  // Same at() rule as the component: the index must be 0..5, or std::out_of_range is thrown.
  FCSArray.at(static_cast<size_t>(aIndex)).Acquire();
}

void TlynSocketConnection_Base::DoLeaveCS() {
  FCS.Release();
}

void TlynSocketConnection_Base::DoLeaveCSIndex(int aIndex) {
  FCSArray.at(static_cast<size_t>(aIndex)).Release();
}

// ---- Option objects ------------------------------------------------------------------------

void TlynSocketWatchDog_Options::Assign(const TPersistent* Source) {
  // dynamic_cast accepts this class and its subclasses. Any other source, a null one included,
  // falls through to TPersistent::Assign.
  if (const auto* source = dynamic_cast<const TlynSocketWatchDog_Options*>(Source)) {
    FEnabled = source->FEnabled;
    FInterval = source->FInterval;
    FAttempts = source->FAttempts;
    return;
  }
  TPersistent::Assign(Source);
}

void TlynSocketHeartBeat_Options::Assign(const TPersistent* Source) {
  if (const auto* source = dynamic_cast<const TlynSocketHeartBeat_Options*>(Source)) {
    FEnabled = source->FEnabled;
    FInterval = source->FInterval;
    return;
  }
  TPersistent::Assign(Source);
}

void TlynSocketProxy_Options::Assign(const TPersistent* Source) {
  if (const auto* source = dynamic_cast<const TlynSocketProxy_Options*>(Source)) {
    FEnabled = source->FEnabled;
    FHost = source->FHost;
    FPort = source->FPort;
    FUsername = source->FUsername;
    FPassword = source->FPassword;
    FProxyType = source->FProxyType;
    return;
  }
  TPersistent::Assign(Source);
}

void TlynSocketOpenSSL_Options::Assign(const TPersistent* Source) {
  if (const auto* source = dynamic_cast<const TlynSocketOpenSSL_Options*>(Source)) {
    FAPIVersion = source->FAPIVersion;
    FLibPath = source->FLibPath;
    return;
  }
  TPersistent::Assign(Source);
}

void TlynSocketSChannel_Options::Assign(const TPersistent* Source) {
  if (const auto* source = dynamic_cast<const TlynSocketSChannel_Options*>(Source)) {
    FCertHash = source->FCertHash;
    FCertStoreName = source->FCertStoreName;
    FCertStorePath = source->FCertStorePath;
    return;
  }
  TPersistent::Assign(Source);
}

void TlynSocketTLS_Options_Base::Assign(const TPersistent* Source) {
  if (const auto* source = dynamic_cast<const TlynSocketTLS_Options_Base*>(Source)) {
    FCertFile = source->FCertFile;
    FKeyFile = source->FKeyFile;
    FPassword = source->FPassword;
    FRootCertFile = source->FRootCertFile;
    FVersion = source->FVersion;
    FVerifyCertificate = source->FVerifyCertificate;
    FVerifyDepth = source->FVerifyDepth;
    return;
  }
  TPersistent::Assign(Source);
}

// Both library parts are created here and owned for the object's life, so their getters never
// return null and the setters copy into them instead of replacing them.
TlynSocketTLS_Options::TlynSocketTLS_Options()
    : FOpenSSL_Options(std::make_unique<TlynOpenSSLClient_Options>()),
      FSChannel_Options(std::make_unique<TlynSChannelClient_Options>()) {}

TlynSocketTLS_Options::~TlynSocketTLS_Options() = default;

void TlynSocketTLS_Options::Assign(const TPersistent* Source) {
  // The base part first: a copy between two TLS objects must not keep the old certificate,
  // key, password or verification settings.
  TlynSocketTLS_Options_Base::Assign(Source);
  // A source that is only a TlynSocketTLS_Options_Base fails this cast, so only the base part was
  // copied and ALPN, the handler and the library parts keep their values.
  if (const auto* source = dynamic_cast<const TlynSocketTLS_Options*>(Source)) {
    FIOHandler = source->FIOHandler;
    FALPNProtocols = source->FALPNProtocols;
    // The values are copied into this object's own parts rather than sharing the source's, so the
    // two TLS objects stay independent.
    FOpenSSL_Options->Assign(source->FOpenSSL_Options.get());
    FSChannel_Options->Assign(source->FSChannel_Options.get());
  }
}

void TlynSocketTLS_Options::SetOpenSSL_Options(const TlynOpenSSLClient_Options* aValue) {
  // Only values are copied; aValue stays owned by the caller.
  FOpenSSL_Options->Assign(aValue);
}

void TlynSocketTLS_Options::SetSChannel_Options(const TlynSChannelClient_Options* aValue) {
  FSChannel_Options->Assign(aValue);
}

} // namespace lyn
