#include "lynUDP_Classes.h"

#include "lynBase_Helpers.h"

#include <algorithm>
#include <typeinfo>
#include <cstring>
#include <memory>
#include <vector>

namespace lyn {

// ---- TlynUDPLogFile ------------------------------------------------------------------------

void TlynUDPLogFile::Assign(const TPersistent* Source) {
  const auto* other = dynamic_cast<const TlynUDPLogFile*>(Source);
  if (other && other != this) {
    std::scoped_lock lock(FLock, other->FLock);
    TlynSocketLogFile::Assign(Source);
    FEnabledCopy.store(TlynSocketLogFile::Enabled());
    FAddressesCopy.store(TlynSocketLogFile::Addresses());
    return;
  }
  std::lock_guard<std::mutex> lock(FLock);
  TlynSocketLogFile::Assign(Source);
  FEnabledCopy.store(TlynSocketLogFile::Enabled());
  FAddressesCopy.store(TlynSocketLogFile::Addresses());
}

void TlynUDPLogFile::SetEnabled(bool aValue) {
  std::lock_guard<std::mutex> lock(FLock);
  TlynSocketLogFile::SetEnabled(aValue);
  FEnabledCopy.store(aValue);
}

void TlynUDPLogFile::SetAddresses(TlynLogAddresses aValue) {
  std::lock_guard<std::mutex> lock(FLock);
  TlynSocketLogFile::SetAddresses(aValue);
  FAddressesCopy.store(aValue);
}

std::string TlynUDPLogFile::FileName() const {
  std::lock_guard<std::mutex> lock(FLock);
  return TlynSocketLogFile::FileName();
}

void TlynUDPLogFile::SetFileName(const std::string& aValue) {
  std::lock_guard<std::mutex> lock(FLock);
  TlynSocketLogFile::SetFileName(aValue);
}

// ---- TlynUDPSocket_Base --------------------------------------------------------------------

void TlynUDPSocket_Base::ReportException(const Exception& E) {
  if (!OnException) return;
  try {
    OnException(this, E);
  } catch (const Exception&) {
    // A failing error handler must not turn a write into a raise at the writer.
  }
}

void TlynUDPSocket_Base::LogData(const TlynBytes& aBuffer) {
  try {
    LogReceivedBytes(aBuffer);
  } catch (const Exception& E) {
    ReportException(E);
  }
}

void TlynUDPSocket_Base::WriteData(const std::string& aValue) {
  try {
    WriteText(aValue);
  } catch (const Exception& E) {
    ReportException(E);
  }
}

void TlynUDPSocket_Base::WriteData(const TlynBytes& aValue) {
  try {
    WriteBytes(aValue);
  } catch (const Exception& E) {
    ReportException(E);
  }
}

void TlynUDPSocket_Base::LogSentText(const std::string& aText) {
  if (TlynIdUDPLogFile* log = FLogFile) log->LogSentLine(aText, Transport());
}

void TlynUDPSocket_Base::LogReceivedText(const std::string& aText) {
  if (TlynIdUDPLogFile* log = FLogFile) log->LogReceivedLine(aText, Transport());
}

void TlynUDPSocket_Base::LogReceivedBytes(const TlynBytes& aBytes) {
  if (!aBytes.empty() && FLogFile) LogReceivedText(BytesToRawString(aBytes));
}

void TlynUDPSocket_Base::WriteText(const std::string& aValue) {
  if (FLogFile) LogSentText(aValue);
}

void TlynUDPSocket_Base::WriteBytes(const TlynBytes& aValue) {
  if (FLogFile) LogSentText(BytesToRawString(aValue));
}

namespace {

// An address given as text, kept as given in place of the endpoint's address; the endpoint
// keeps the peer's port.
void GiveAddressText(std::string& aText, TlynEndpoint& aEndpoint, int32_t aPort,
                     const std::string& aValue) {
  aText = aValue;
  aEndpoint = TlynEndpoint();
  aEndpoint.SetPort(static_cast<uint16_t>(aPort));
}

} // namespace

void TlynUDPSocket_Base::SetIP(const std::string& aValue) {
  GiveAddressText(FIP, FRemote, FPort, aValue);
}

void TlynUDPSocket_Base::SetPort(int32_t aValue) {
  FPort = aValue;
  FRemote.SetPort(static_cast<uint16_t>(aValue));
}

void TlynUDPSocket_Base::SetLocalIP(const std::string& aValue) {
  GiveAddressText(FLocalIP, FLocal, FLocalPort, aValue);
}

void TlynUDPSocket_Base::SetLocalPort(int32_t aValue) {
  FLocalPort = aValue;
  FLocal.SetPort(static_cast<uint16_t>(aValue));
}

void TlynUDPSocket_Base::SetRemoteEndpoint(const TlynEndpoint& aValue) {
  FRemote = aValue;
  FIP.clear();
  FPort = aValue.Port();
  FIPVersion = aValue.Family();
}

void TlynUDPSocket_Base::SetLocalEndpoint(const TlynEndpoint& aValue) {
  FLocal = aValue;
  FLocalIP.clear();
  FLocalPort = aValue.Port();
}

// ---- TlynUDPSocket -------------------------------------------------------------------------

void TlynUDPSocket::Assign(const TlynUDPSocket* aSource) {
  if (!aSource || aSource == this) return;
  // The endpoints as they are, and a text only where the source holds no endpoint (or was
  // given a text of its own): a queued copy makes no text either.
  FRemote = aSource->FRemote;
  FLocal = aSource->FLocal;
  FIP = FRemote.Empty() ? aSource->IP() : aSource->FIP;
  FLocalIP = FLocal.Empty() ? aSource->LocalIP() : aSource->FLocalIP;
  FPort = aSource->Port();
  FLocalPort = aSource->LocalPort();
  FIPVersion = aSource->IPVersion();
  FGuid = aSource->Guid();
  FLogFile = aSource->FLogFile;
  OnException = aSource->OnException;
}

void TlynUDPSocket::ResetPeerFields() {
  ResetConnectionFields();
  FUDPEndOfFrameScanBuffer = eofScanNone;
  FUDPEndOfFrame.clear();
  FLogFile = nullptr;
  FRemote = TlynEndpoint();
  FLocal = TlynEndpoint();
  OnException = nullptr;
  FMsgRead.clear();
}

// ---- TlynUDPNotifyObject -------------------------------------------------------------------

TlynUDPNotifyObject::~TlynUDPNotifyObject() {
  delete FSocket;
}

void TlynUDPNotifyObject::SetSocket(const TlynUDPSocket* aValue) {
  delete FSocket;
  FSocket = nullptr;
  if (!aValue) return;
  std::unique_ptr<TlynUDPSocket> copy(aValue->NewInstance());
  copy->Assign(aValue);
  FSocket = copy.release();
}

void TlynUDPNotifyObject::RefillSocket(const TlynUDPSocket* aValue) {
  if (aValue && FSocket && typeid(*FSocket) == typeid(*aValue) && FSocket->Renew()) {
    FSocket->Assign(aValue);
    return;
  }
  SetSocket(aValue);
}

void TlynUDPNotifyObject::PrepareForReuse() {
  // Room for any STUN datagram on a common path; a larger one is not worth keeping.
  constexpr size_t cKeptBytes = 2048;
  if (FBytes.capacity() > cKeptBytes)
    TlynBytes().swap(FBytes);
  else
    FBytes.clear();
  FRawException.reset();
}

TlynUDPSocket* TlynUDPNotifyObject::ExtractSocket() {
  TlynUDPSocket* socket = FSocket;
  FSocket = nullptr;
  return socket;
}

void TlynUDPNotifyObject::SetRawException(const Exception* aValue) {
  FRawException = aValue ? aValue->Clone() : nullptr;
}

// ---- TlynUDPObjectList ---------------------------------------------------------------------

TlynUDPObjectList::~TlynUDPObjectList() {
  DeleteAll(false);
}

void TlynUDPObjectList::AddNotifyObject(const TlynUDPSocket* aSocket) {
  auto object = std::make_unique<TlynUDPNotifyObject>();
  object->SetSocket(aSocket);
  AddNotifyObject(std::move(object));
}

void TlynUDPObjectList::AddNotifyObject(const TlynUDPSocket* aSocket, const Exception* aException) {
  auto object = std::make_unique<TlynUDPNotifyObject>();
  object->SetSocket(aSocket);
  object->SetRawException(aException);
  AddNotifyObject(std::move(object));
}

void TlynUDPObjectList::AddNotifyObject(const TlynUDPSocket* aSocket, const TlynBytes& aBytes) {
  auto object = std::make_unique<TlynUDPNotifyObject>();
  object->SetSocket(aSocket);
  object->SetBytes(aBytes);
  AddNotifyObject(std::move(object));
}

void TlynUDPObjectList::AddNotifyObject(std::unique_ptr<TlynUDPNotifyObject> aObject) {
  if (!aObject) return;
  std::lock_guard<std::mutex> lock(FLock);
  FItems.push_back(std::move(aObject));
}

void TlynUDPObjectList::FreeSockets(TItems& aItems, size_t aFrom) {
  for (size_t i = aFrom; i < aItems.size(); ++i) {
    if (!aItems[i]) continue;
    if (TlynUDPSocket* socket = aItems[i]->ExtractSocket()) {
      try {
        socket->Free();
      } catch (const Exception&) {
      }
    }
  }
}

void TlynUDPObjectList::DeleteAll(bool aFreeSocket) {
  TItems items;
  TItems spare;
  {
    std::lock_guard<std::mutex> lock(FLock);
    items.swap(FItems);
    spare.swap(FSpare);
  }
  // Released outside the lock: a peer's Free may run code of its own.
  if (aFreeSocket) FreeSockets(items, 0);
}

int TlynUDPObjectList::Count() {
  std::lock_guard<std::mutex> lock(FLock);
  return static_cast<int>(FItems.size());
}

namespace {
// Spare read notifications one list keeps: enough for the datagrams in flight of a busy
// listener, small enough not to matter for memory.
constexpr size_t cUDPMaxSpareNotifications = 256;
} // namespace

// ---- TlynUDPComponent ----------------------------------------------------------------------

TlynUDPComponent::TlynUDPComponent(TComponent* AOwner) : TlynUDPComponent_Base(AOwner) {}

TlynUDPComponent::~TlynUDPComponent() {
  Destroying();
  CancelPostedCalls();
  std::shared_ptr<TlynUDPObjectList> connect, disconnect, read, exception;
  {
    std::lock_guard<std::mutex> lock(FListsLock);
    for (std::atomic<TlynUDPObjectList*>& cached : FListCache)
      cached.store(nullptr);
    connect = std::move(FNotifyUDPConnect);
    disconnect = std::move(FNotifyUDPDisconnect);
    read = std::move(FNotifyUDPRead);
    exception = std::move(FNotifyUDPException);
  }
  // Peer copies still waiting for a disconnect handler are released as connections; the other
  // lists discard their notifications without calling handlers. A drain running further up this
  // thread's stack (a handler destroying its component) keeps its list alive until it returns.
  if (disconnect) disconnect->DeleteAll(true);
}

void TlynUDPComponent::CancelPostedCalls() {
  FAlive->store(false);
  FToken.Invalidate();
}

std::shared_ptr<TlynUDPObjectList> TlynUDPComponent::NotifyList(TNotifyKind aKind, bool aCreate) {
  std::lock_guard<std::mutex> lock(FListsLock);
  std::shared_ptr<TlynUDPObjectList>* field = nullptr;
  switch (aKind) {
  case nkConnect:
    field = &FNotifyUDPConnect;
    break;
  case nkDisconnect:
    field = &FNotifyUDPDisconnect;
    break;
  case nkRead:
    field = &FNotifyUDPRead;
    break;
  case nkException:
    field = &FNotifyUDPException;
    break;
  }
  if (!*field && aCreate && FAlive->load()) {
    *field = std::make_shared<TlynUDPObjectList>();
    FListCache[aKind].store(field->get(), std::memory_order_release);
  }
  return *field;
}

void TlynUDPComponent::PostDrain(TNotifyKind aKind, bool aSynchronous, bool aLater) {
  TlynThreadMethod drain;
  switch (aKind) {
  case nkConnect:
    drain = [this] { DrainUDPConnect(); };
    break;
  case nkDisconnect:
    drain = [this] { DrainUDPDisconnect(); };
    break;
  case nkRead:
    drain = [this] { DrainUDPRead(); };
    break;
  case nkException:
    drain = [this] { DrainUDPException(); };
    break;
  }
  if (aSynchronous)
    SynchronizeWithMainThread(FToken, std::move(drain));
  else if (aLater)
    QueueToMainThreadLater(FToken, std::move(drain));
  else
    QueueToMainThread(FToken, std::move(drain));
}

bool TlynUDPComponent::Enqueue(TNotifyKind aKind, const TlynUDPSocket* aSocket) {
  TlynUDPObjectList* list = FListCache[aKind].load(std::memory_order_acquire);
  if (!list) list = NotifyList(aKind, true).get();
  if (!list || !FAlive->load()) return true;
  const bool synchronous = NotifyEvents() == neSynchronous;
  bool post = synchronous;
  {
    // One hold of the lock per notification: the copies are made under it, which only a
    // drain taking the list out (on the main thread) ever waits for.
    std::lock_guard<std::mutex> lock(list->FLock);
    // Beyond the limit the notification is dropped, before anything is copied; the drain
    // posted for what is queued is still to come.
    if (list->FItems.size() >= static_cast<size_t>(cUDPMaxQueuedNotifications)) return false;
    std::unique_ptr<TlynUDPNotifyObject> object;
    if (aKind == nkRead && !list->FSpare.empty()) {
      object = std::move(list->FSpare.back());
      list->FSpare.pop_back();
      object->RefillSocket(aSocket);
    } else {
      object = std::make_unique<TlynUDPNotifyObject>();
      object->SetSocket(aSocket);
    }
    if (aKind == nkRead) object->SetBytes(aSocket->MsgRead());
    if (aKind == nkException) object->SetRawException(aSocket->RawException());
    list->FItems.push_back(std::move(object));
    if (!synchronous) {
      if (list->FDraining) {
        // The running drain posts a drain for what arrives meanwhile when it is done, or, on
        // its own thread, takes it at once; this thread wakes nobody.
        if (list->FDrainThread == std::this_thread::get_id()) list->FDrainAgain = true;
      } else if (!list->FDrainPosted) {
        list->FDrainPosted = true;
        post = true;
      }
    }
  }
  if (post) PostDrain(aKind, synchronous);
  return true;
}

void TlynUDPComponent::Drain(TNotifyKind aKind) {
  if (IsDestroying()) return;
  std::shared_ptr<TlynUDPObjectList> list = NotifyList(aKind, false);
  if (!list) return;
  // Copied before any handler runs: a handler may destroy the component.
  const std::shared_ptr<std::atomic<bool>> alive = FAlive;
  TlynUDPObjectList::TItems run;
  {
    std::lock_guard<std::mutex> lock(list->FLock);
    if (list->FDraining) {
      // A drain of this list is running further up this thread's stack: it takes what is new
      // when it is done.
      list->FDrainAgain = true;
      list->FDrainPosted = false;
      return;
    }
    list->FDraining = true;
    list->FDrainThread = std::this_thread::get_id();
    // Taken out now, so what comes next needs a drain of its own.
    list->FDrainPosted = false;
    run.swap(list->FItems);
  }
  std::exception_ptr failure;
  bool followUp = false;
  for (;;) {
    for (size_t i = 0; i < run.size(); ++i) {
      TlynUDPNotifyObject* object = run[i].get();
      try {
        switch (aKind) {
        case nkConnect:
          EmitUDPConnect(object->Socket());
          break;
        case nkDisconnect:
          EmitUDPDisconnect(object->Socket());
          break;
        case nkRead:
          EmitUDPRead(object->Socket(), object->Bytes());
          break;
        case nkException:
          if (const Exception* error = object->RawException())
            EmitUDPException(object->Socket(), *error);
          break;
        }
      } catch (...) {
        // Reported once the run is delivered; the failing notification is not retried, since
        // it would fail again, and the ones behind it are still delivered.
        if (!failure) failure = std::current_exception();
      }
      if (!alive->load()) {
        // The handler destroyed the component: what is left of the run goes as the component's
        // queued notifications went, and nothing of the component is touched.
        if (aKind == nkDisconnect) TlynUDPObjectList::FreeSockets(run, i);
        {
          std::lock_guard<std::mutex> lock(list->FLock);
          list->FDraining = false;
        }
        run.clear();
        if (failure) std::rethrow_exception(failure);
        return;
      }
      if (aKind == nkDisconnect) {
        if (TlynUDPSocket* socket = object->ExtractSocket()) {
          try {
            FreeConnection(socket);
          } catch (const Exception&) {
          }
        }
      }
    }
    if (aKind == nkRead)
      for (std::unique_ptr<TlynUDPNotifyObject>& object : run)
        object->PrepareForReuse();
    std::lock_guard<std::mutex> lock(list->FLock);
    if (aKind == nkRead) {
      for (std::unique_ptr<TlynUDPNotifyObject>& object : run) {
        if (list->FSpare.size() >= cUDPMaxSpareNotifications) break;
        list->FSpare.push_back(std::move(object));
      }
    }
    // What did not fit among the spares is freed here, under a lock no handler waits for.
    run.clear();
    if (!list->FDrainAgain) {
      list->FDraining = false;
      // What other threads appended meanwhile gets one drain, posted here: under load the
      // drains follow one another without waking the main thread from the listeners for
      // every datagram. It runs in a later round, so a flood cannot keep one drain going.
      followUp = !list->FItems.empty() && !list->FDrainPosted;
      if (followUp) list->FDrainPosted = true;
      break;
    }
    list->FDrainAgain = false;
    run.swap(list->FItems);
  }
  if (followUp) {
    try {
      PostDrain(aKind, false, true);
    } catch (...) {
      // Without the post nothing would deliver what waits: the next dispatch posts again.
      std::lock_guard<std::mutex> lock(list->FLock);
      list->FDrainPosted = false;
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void TlynUDPComponent::DrainUDPConnect() {
  Drain(nkConnect);
}

void TlynUDPComponent::DrainUDPDisconnect() {
  Drain(nkDisconnect);
}

void TlynUDPComponent::DrainUDPRead() {
  Drain(nkRead);
}

void TlynUDPComponent::DrainUDPException() {
  Drain(nkException);
}

void TlynUDPComponent::DispatchUDPConnect(TlynUDPSocket* aSocket) {
  if (IsDestroying() || !aSocket) return;
  if (NotifyEvents() == neNoSync) {
    EmitUDPConnect(aSocket);
    return;
  }
  Enqueue(nkConnect, aSocket);
}

void TlynUDPComponent::DispatchUDPDisconnect(TlynUDPSocket* aSocket) {
  if (IsDestroying() || !aSocket) return;
  if (NotifyEvents() == neNoSync) {
    // The peer is released even when the handler fails; the caller must not use it afterwards.
    try {
      EmitUDPDisconnect(aSocket);
    } catch (...) {
      FreeConnection(aSocket);
      throw;
    }
    FreeConnection(aSocket);
    return;
  }
  Enqueue(nkDisconnect, aSocket);
}

void TlynUDPComponent::DispatchUDPRead(TlynUDPSocket* aSocket) {
  if (IsDestroying() || !aSocket) return;
  if (NotifyEvents() == neNoSync) {
    EmitUDPRead(aSocket, aSocket->MsgRead());
    return;
  }
  // Counted and reported outside the list's lock: the report is itself an event.
  if (!Enqueue(nkRead, aSocket)) NoteDroppedAtCap(aSocket, 1);
}

void TlynUDPComponent::DispatchUDPException(TlynUDPSocket* aSocket) {
  // An exception event without an error has nothing to report.
  if (IsDestroying() || !aSocket || !aSocket->RawException()) return;
  if (NotifyEvents() == neNoSync) {
    EmitUDPException(aSocket, *aSocket->RawException());
    return;
  }
  Enqueue(nkException, aSocket);
}

void TlynUDPComponent::HandleUDPError(TlynUDPSocket* aSocket, const Exception& E) {
  if (!OnUDPException) return;
  try {
    if (aSocket) {
      // The peer only borrows E for this dispatch; queued copies carry their own error.
      const Exception* previous = aSocket->RawException();
      aSocket->SetRawException(&E);
      try {
        DispatchUDPException(aSocket);
      } catch (...) {
        aSocket->SetRawException(previous);
        throw;
      }
      aSocket->SetRawException(previous);
    } else {
      EmitUDPException(nullptr, E);
    }
  } catch (const Exception&) {
    // Error reporting must never fail the thread that reports.
  }
}

TlynUDPCounters TlynUDPComponent::UDPCounters() const {
  const std::vector<uint64_t> sums = FCounters.Snapshot();
  TlynUDPCounters result;
  result.BytesReceived = sums[udpcBytesReceived];
  result.BytesSent = sums[udpcBytesSent];
  result.DroppedQueueFull = sums[udpcDroppedQueueFull];
  result.DroppedTruncated = sums[udpcDroppedTruncated];
  result.ListenerRestarts = sums[udpcListenerRestarts];
  return result;
}

void TlynUDPComponent::NoteDroppedAtCap(TlynUDPSocket* aSocket, uint64_t aCount) {
  FCounters.Add(udpcDroppedQueueFull, aCount);
  FCapDropsUnreported.fetch_add(aCount, std::memory_order_relaxed);
  const uint64_t now = GetTickCount64();
  uint64_t last = FCapReportTick.load(std::memory_order_relaxed);
  if (last != 0 && GetTickDiff64(last, now) < 1000) return;
  // One thread reports; the others' drops go into its count or the next report.
  if (!FCapReportTick.compare_exchange_strong(last, now == 0 ? 1 : now)) return;
  const uint64_t dropped = FCapDropsUnreported.exchange(0, std::memory_order_relaxed);
  if (dropped == 0) return;
  const Exception error(Format("%llu datagrams dropped: the queue of read events is full",
                               static_cast<unsigned long long>(dropped)));
  HandleUDPError(aSocket, error);
}

void TlynUDPComponent::EmitUDPConnect(TlynUDPSocket* aSocket) {
  if (OnUDPConnect) OnUDPConnect(this, aSocket);
}

void TlynUDPComponent::EmitUDPDisconnect(TlynUDPSocket* aSocket) {
  if (OnUDPDisconnect) OnUDPDisconnect(this, aSocket);
}

void TlynUDPComponent::EmitUDPRead(TlynUDPSocket* aSocket, const TlynBytes& aBytes) {
  if (OnUDPRead) OnUDPRead(this, aSocket, aBytes);
}

void TlynUDPComponent::EmitUDPException(TlynUDPSocket* aSocket, const Exception& E) {
  if (OnUDPException) OnUDPException(this, aSocket, E);
}

} // namespace lyn
