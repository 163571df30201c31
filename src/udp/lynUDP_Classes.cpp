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
    return;
  }
  std::lock_guard<std::mutex> lock(FLock);
  TlynSocketLogFile::Assign(Source);
  FEnabledCopy.store(TlynSocketLogFile::Enabled());
}

void TlynUDPLogFile::SetEnabled(bool aValue) {
  std::lock_guard<std::mutex> lock(FLock);
  TlynSocketLogFile::SetEnabled(aValue);
  FEnabledCopy.store(aValue);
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
  if (TlynIdUDPLogFile* log = FLogFile) log->LogSentLine(aText);
}

void TlynUDPSocket_Base::LogReceivedText(const std::string& aText) {
  if (TlynIdUDPLogFile* log = FLogFile) log->LogReceivedLine(aText);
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

// ---- TlynAddressBytes ----------------------------------------------------------------------

void TlynAddressBytes::Set(const std::string& aText, const uint8_t* aBytes, size_t aCount) {
  if ((aCount != 4 && aCount != 16) || aText.empty()) {
    Length = 0;
    return;
  }
  Text = aText;
  std::memcpy(Bytes, aBytes, aCount);
  Length = static_cast<uint8_t>(aCount);
}

// ---- TlynUDPSocket -------------------------------------------------------------------------

void TlynUDPSocket::Assign(const TlynUDPSocket* aSource) {
  if (!aSource || aSource == this) return;
  FIP = aSource->IP();
  FLocalIP = aSource->LocalIP();
  FPort = aSource->Port();
  FLocalPort = aSource->LocalPort();
  FIPVersion = aSource->IPVersion();
  FGuid = aSource->Guid();
  FIPBytes = aSource->FIPBytes;
  FLocalIPBytes = aSource->FLocalIPBytes;
  FLogFile = aSource->FLogFile;
  OnException = aSource->OnException;
}

void TlynUDPSocket::ResetPeerFields() {
  ResetConnectionFields();
  FUDPEndOfFrameScanBuffer = eofScanNone;
  FUDPEndOfFrame.clear();
  FLogFile = nullptr;
  FIPBytes.Length = 0;
  FLocalIPBytes.Length = 0;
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

TlynUDPObjectList::TlynUDPObjectList() {
  SetDuplicates(dupAccept);
}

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
  TList* list = LockList();
  try {
    list->Add(aObject.get());
  } catch (...) {
    UnlockList();
    throw;
  }
  aObject.release();
  UnlockList();
}

void TlynUDPObjectList::DeleteAll(bool aFreeSocket) {
  TList* list = LockList();
  while (list->Count() > 0) {
    auto* object = static_cast<TlynUDPNotifyObject*>(list->Last());
    list->Delete(list->Count() - 1);
    if (aFreeSocket) {
      if (TlynUDPSocket* socket = object->ExtractSocket()) {
        try {
          socket->Free();
        } catch (const Exception&) {
        }
      }
    }
    delete object;
  }
  UnlockList();
}

void TlynUDPObjectList::Notify(void* Item, TListNotification Action) {
  TlynThreadList::Notify(Item, Action);
  if (Action == lnAdded)
    FQueued.fetch_add(1, std::memory_order_relaxed);
  else
    FQueued.fetch_sub(1, std::memory_order_relaxed);
}

namespace {
// Spare read notifications one list keeps: enough for the datagrams in flight of a busy
// listener, small enough not to matter for memory.
constexpr size_t cUDPMaxSpareNotifications = 256;
} // namespace

void TlynUDPObjectList::KeepSpares(std::vector<std::unique_ptr<TlynUDPNotifyObject>>& aSpent) {
  for (std::unique_ptr<TlynUDPNotifyObject>& object : aSpent)
    object->PrepareForReuse();
  {
    std::lock_guard<std::mutex> guard(FHandOverLock);
    for (std::unique_ptr<TlynUDPNotifyObject>& object : aSpent) {
      if (FSpare.size() >= cUDPMaxSpareNotifications) break;
      FSpare.push_back(std::move(object));
    }
  }
  aSpent.clear(); // frees what did not fit, outside the lock
}

void TlynUDPObjectList::TakeSpares(std::vector<std::unique_ptr<TlynUDPNotifyObject>>& aInto,
                                   size_t aMax) {
  std::lock_guard<std::mutex> guard(FHandOverLock);
  while (!FSpare.empty() && aMax-- > 0) {
    aInto.push_back(std::move(FSpare.back()));
    FSpare.pop_back();
  }
}

void TlynUDPObjectList::TakeHandOver() {
  std::vector<std::unique_ptr<TlynUDPNotifyObject>> handed;
  {
    std::lock_guard<std::mutex> guard(FHandOverLock);
    if (FHandOver.empty()) {
      FHandOverPosted = false;
      return;
    }
    handed.swap(FHandOver);
    FHandOverPosted = false;
  }
  size_t added = 0;
  for (std::unique_ptr<TlynUDPNotifyObject>& object : handed) {
    if (FList.Count() >= cUDPMaxQueuedNotifications) break;
    AddNotifyObject(std::move(object));
    ++added;
  }
  if (added < handed.size())
    FDroppedInHandOver.fetch_add(handed.size() - added, std::memory_order_relaxed);
}

// ---- TlynUDPComponent ----------------------------------------------------------------------

TlynUDPComponent::TlynUDPComponent(TComponent* AOwner) : TlynUDPComponent_Base(AOwner) {}

TlynUDPComponent::~TlynUDPComponent() {
  Destroying();
  CancelPostedCalls();
  std::shared_ptr<TlynUDPObjectList> connect, disconnect, read, exception;
  {
    std::lock_guard<std::mutex> lock(FListsLock);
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
  if (!*field && aCreate && FAlive->load()) *field = std::make_shared<TlynUDPObjectList>();
  return *field;
}

bool& TlynUDPComponent::AsyncFlag(TNotifyKind aKind) {
  switch (aKind) {
  case nkConnect:
    return FAsyncUDPConnect;
  case nkDisconnect:
    return FAsyncUDPDisconnect;
  case nkRead:
    return FAsyncUDPRead;
  case nkException:
    break;
  }
  return FAsyncUDPException;
}

namespace {

// The run of read events the current thread is dispatching (BeginDispatchBatch), and the
// notifications it holds back.
struct TDispatchBatch {
  const TlynUDPComponent* Owner = nullptr;
  std::vector<std::unique_ptr<TlynUDPNotifyObject>> Held;
  // Delivered notifications taken from the read list for refilling. They carry nothing of a
  // component until refilled, so they may serve the next run of another component too.
  std::vector<std::unique_ptr<TlynUDPNotifyObject>> Spare;
  bool SpareTaken = false; // the read list was asked for spares in this run
};
thread_local TDispatchBatch tDispatchBatch;

} // namespace

void TlynUDPComponent::BeginDispatchBatch() {
  TDispatchBatch& batch = tDispatchBatch;
  if (batch.Owner && batch.Owner != this) return; // another component's run goes on
  batch.Owner = this;
  batch.SpareTaken = false;
}

void TlynUDPComponent::EndDispatchBatch() {
  TDispatchBatch& batch = tDispatchBatch;
  if (batch.Owner != this) return;
  try {
    FlushDispatchBatch();
  } catch (...) {
    batch.Held.clear();
    batch.Owner = nullptr;
    throw;
  }
  batch.Owner = nullptr;
}

void TlynUDPComponent::FlushDispatchBatch() {
  TDispatchBatch& batch = tDispatchBatch;
  if (batch.Owner != this || batch.Held.empty()) return;
  std::vector<std::unique_ptr<TlynUDPNotifyObject>> held;
  held.swap(batch.Held);
  std::shared_ptr<TlynUDPObjectList> list = NotifyList(nkRead, true);
  if (!list || !FAlive->load()) return;
  if (list->TryLockList()) {
    bool appended = false;
    try {
      // Handed over earlier, so appended first.
      list->TakeHandOver();
      for (std::unique_ptr<TlynUDPNotifyObject>& object : held) {
        // The same limit as for a notification appended on its own.
        if (list->FList.Count() >= cUDPMaxQueuedNotifications) break;
        list->AddNotifyObject(std::move(object));
        appended = true;
      }
    } catch (...) {
      const bool post = appended && !list->FDrainPosted;
      if (post) list->FDrainPosted = true;
      list->UnlockList();
      if (post) PostDrain(nkRead, false);
      throw;
    }
    // A drain already posted and not yet begun will find these notifications too.
    const bool post = appended && !list->FDrainPosted;
    if (post) list->FDrainPosted = true;
    list->UnlockList();
    if (post) PostDrain(nkRead, false);
  } else {
    // The list is held, normally by a drain running the handlers: instead of waiting for it,
    // hand the notifications over. That drain appends them before it lets go of the list;
    // a drain posted now does so when it comes after the holder.
    bool post = false;
    {
      std::lock_guard<std::mutex> guard(list->FHandOverLock);
      for (std::unique_ptr<TlynUDPNotifyObject>& object : held) {
        // The same limit, counting what the list holds.
        const size_t queued = static_cast<size_t>(std::max(0, list->FQueued.load()));
        if (list->FHandOver.size() + queued >= static_cast<size_t>(cUDPMaxQueuedNotifications))
          break;
        list->FHandOver.push_back(std::move(object));
      }
      post = !list->FHandOverPosted;
      list->FHandOverPosted = true;
    }
    if (post) PostDrain(nkRead, false);
  }
  NoteDroppedAtCap(held);
  // Kept for the next run: its storage is reused.
  held.clear();
  if (batch.Held.empty()) batch.Held.swap(held);
}

void TlynUDPComponent::PostDrain(TNotifyKind aKind, bool aSynchronous) {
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
  else
    QueueToMainThread(FToken, std::move(drain));
}

void TlynUDPComponent::Enqueue(TNotifyKind aKind, std::unique_ptr<TlynUDPNotifyObject> aObject) {
  const bool synchronous = NotifyEvents() == neSynchronous;
  if (aKind == nkRead && !synchronous && tDispatchBatch.Owner == this) {
    // Appended with the rest of the run when it ends.
    tDispatchBatch.Held.push_back(std::move(aObject));
    return;
  }
  // What the run holds back was dispatched first, so it is appended (and posted) first.
  FlushDispatchBatch();
  std::shared_ptr<TlynUDPObjectList> list = NotifyList(aKind, true);
  if (!list || !FAlive->load()) return;
  bool post = true;
  TList* items = list->LockList();
  try {
    // Read notifications handed over earlier go first.
    if (aKind == nkRead) list->TakeHandOver();
  } catch (...) {
    list->UnlockList();
    throw;
  }
  if (items->Count() >= cUDPMaxQueuedNotifications) {
    // The drain posted for what is already queued is still to come.
    list->UnlockList();
    if (aKind == nkRead) NoteDroppedAtCap(aObject->Socket(), 1);
    return;
  }
  try {
    list->AddNotifyObject(std::move(aObject));
  } catch (...) {
    list->UnlockList();
    throw;
  }
  if (!synchronous) {
    // A drain already posted and not yet begun will find this notification too.
    post = !list->FDrainPosted;
    list->FDrainPosted = true;
  }
  list->UnlockList();
  if (synchronous || post) PostDrain(aKind, synchronous);
}

void TlynUDPComponent::Drain(TNotifyKind aKind) {
  if (IsDestroying()) return;
  std::shared_ptr<TlynUDPObjectList> list = NotifyList(aKind, false);
  if (!list) return;
  // Copied before any handler runs: a handler may destroy the component.
  const std::shared_ptr<std::atomic<bool>> alive = FAlive;
  TList* items = list->LockList();
  bool& busy = AsyncFlag(aKind);
  if (busy) {
    // A drain of this list is running further up this thread's stack; it takes what is new.
    list->UnlockList();
    return;
  }
  busy = true;
  // The list is being emptied now, so the next notification needs a drain of its own.
  list->FDrainPosted = false;
  std::exception_ptr failure;
  // Delivered read notifications, kept for reuse once the list is let go.
  std::vector<std::unique_ptr<TlynUDPNotifyObject>> spent;
  if (aKind == nkRead) {
    // Handed over while another drain held the list: delivered now, after what is queued.
    try {
      list->TakeHandOver();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // Read notifications leave the list in runs once delivered, not one by one: taking each from
  // the front would move all the rest every time, which with a list of thousands (a flood while
  // the main thread falls behind) costs more than the handlers. Until a run leaves, its
  // notifications stay at the head of the list, delivered; a handler that destroys the component
  // leaves them to the list, as it leaves those not yet delivered.
  constexpr int cReadRun = 64;
  int delivered = 0;
  const auto takeDelivered = [&] {
    for (int i = 0; i < delivered; ++i)
      spent.emplace_back(static_cast<TlynUDPNotifyObject*>(items->Items(i)));
    items->DeleteFirst(delivered);
    delivered = 0;
  };
  while (items->Count() > delivered) {
    auto* object = static_cast<TlynUDPNotifyObject*>(items->Items(delivered));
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
      // Reported once the list is settled; the failing notification is not retried, since it
      // would fail again, and the ones behind it are still delivered.
      if (!failure) failure = std::current_exception();
    }
    if (!alive->load()) {
      // The handler destroyed the component: the list (and what is left in it) goes with the
      // last reference, held here.
      list->UnlockList();
      if (failure) std::rethrow_exception(failure);
      return;
    }
    if (aKind == nkRead) {
      if (++delivered == cReadRun) takeDelivered();
      continue;
    }
    items->Delete(0);
    if (aKind == nkDisconnect) {
      if (TlynUDPSocket* socket = object->ExtractSocket()) {
        try {
          FreeConnection(socket);
        } catch (const Exception&) {
        }
      }
    }
    delete object;
  }
  takeDelivered();
  // A notification this thread added meanwhile (a handler dispatching on the main thread) was
  // taken by this drain, and the drain it posted found the list busy: nothing is pending now.
  list->FDrainPosted = false;
  busy = false;
  list->UnlockList();
  if (!spent.empty()) list->KeepSpares(spent);
  if (aKind == nkRead) {
    if (const uint64_t dropped = list->FDroppedInHandOver.exchange(0, std::memory_order_relaxed))
      NoteDroppedAtCap(nullptr, dropped);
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
  auto object = std::make_unique<TlynUDPNotifyObject>();
  object->SetSocket(aSocket);
  Enqueue(nkConnect, std::move(object));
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
  auto object = std::make_unique<TlynUDPNotifyObject>();
  object->SetSocket(aSocket);
  Enqueue(nkDisconnect, std::move(object));
}

void TlynUDPComponent::DispatchUDPRead(TlynUDPSocket* aSocket) {
  if (IsDestroying() || !aSocket) return;
  if (NotifyEvents() == neNoSync) {
    EmitUDPRead(aSocket, aSocket->MsgRead());
    return;
  }
  Enqueue(nkRead, NewReadNotification(aSocket));
}

std::unique_ptr<TlynUDPNotifyObject>
TlynUDPComponent::NewReadNotification(const TlynUDPSocket* aSocket) {
  std::unique_ptr<TlynUDPNotifyObject> object;
  TDispatchBatch& batch = tDispatchBatch;
  if (batch.Owner == this) {
    // Asked once per run, for as many as a receive call brings at most.
    if (batch.Spare.empty() && !batch.SpareTaken) {
      batch.SpareTaken = true;
      if (std::shared_ptr<TlynUDPObjectList> list = NotifyList(nkRead, false))
        list->TakeSpares(batch.Spare, 32);
    }
    if (!batch.Spare.empty()) {
      object = std::move(batch.Spare.back());
      batch.Spare.pop_back();
    }
  }
  if (object)
    object->RefillSocket(aSocket);
  else {
    object = std::make_unique<TlynUDPNotifyObject>();
    object->SetSocket(aSocket);
  }
  object->SetBytes(aSocket->MsgRead());
  return object;
}

void TlynUDPComponent::DispatchUDPException(TlynUDPSocket* aSocket) {
  // An exception event without an error has nothing to report.
  if (IsDestroying() || !aSocket || !aSocket->RawException()) return;
  if (NotifyEvents() == neNoSync) {
    EmitUDPException(aSocket, *aSocket->RawException());
    return;
  }
  auto object = std::make_unique<TlynUDPNotifyObject>();
  object->SetSocket(aSocket);
  object->SetRawException(aSocket->RawException());
  Enqueue(nkException, std::move(object));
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

void TlynUDPComponent::NoteDroppedAtCap(
    const std::vector<std::unique_ptr<TlynUDPNotifyObject>>& aLeft) {
  TlynUDPSocket* socket = nullptr;
  uint64_t count = 0;
  for (const std::unique_ptr<TlynUDPNotifyObject>& object : aLeft) {
    if (!object) continue;
    if (!socket) socket = object->Socket();
    ++count;
  }
  if (count > 0) NoteDroppedAtCap(socket, count);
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
