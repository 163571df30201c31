// Bindings and the shared base of the UDP listener and the UDP client: TIdSocketHandle (one
// datagram socket with its local and last peer address), the TIdSocketHandles collection, and
// TIdUDPBase with sending, receiving on demand and broadcast.
#pragma once

#include "lynBase_Locks.h"
#include "lynBase_Runtime.h"
#include "lynBase_Types.h"
#include "lynIdExceptions.h"
#include "lynIdStack.h"
#include "lynIdTextEncoding.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <pthread.h>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace lyn {

// Address-reuse policy of a binding. rsOSDependent leaves SO_REUSEADDR off.
enum TIdReuseSocket : uint8_t { rsOSDependent, rsTrue, rsFalse };

class TIdSocketHandles;

// What one receiving thread keeps from datagram to datagram: the slots one receive call fills
// (TIdSocketHandle::ReceiveBatch), the datagram handed on last (TakeDatagram) with its sender's
// socket address, and the object its owner reuses for every datagram (the UDP server's peer).
// Passed down the receive path, so nothing of a datagram rides in thread-local storage.
class TIdReceiveContext {
public:
  // Room for up to ASlots datagrams per receive.
  explicit TIdReceiveContext(size_t ASlots = 32);
  TIdReceiveContext(const TIdReceiveContext&) = delete;
  TIdReceiveContext& operator=(const TIdReceiveContext&) = delete;
  ~TIdReceiveContext();

  size_t Size() const { return FMessages.size(); }
  // Datagrams the last ReceiveBatch took.
  size_t Count() const { return FCount; }
  // The datagram TakeDatagram handed on last; valid until the next ReceiveBatch.
  const TlynBytes& Data() const { return FData; }
  // Its sender's socket address as received (Len 0 when there is none).
  const TIdSockAddr& Sender() const { return FSender; }
  // The address it was sent to, with the binding's port, when the binding receives destination
  // addresses (a wildcard binding of the UDP listener); Len 0 otherwise.
  const TIdSockAddr& Destination() const { return FDestination; }
  // The text of Destination's address (meaningful while its Len is not 0), made when first read
  // for an address: the receive path itself keeps addresses as socket addresses.
  const std::string& DestinationIP() const;

  // The owner's object kept for the next datagram, freed with the context; nil at first.
  TObject* OwnerObject() const { return FOwnerObject.get(); }
  void SetOwnerObject(std::unique_ptr<TObject> AValue) { FOwnerObject = std::move(AValue); }

private:
  friend class TIdSocketHandle;
  // An answer held back by TIdSocketHandle::HoldSends.
  struct THeldSend {
    TIdSockAddr To;
    uint8_t Source[16];
    size_t SourceCount = 0;
    std::vector<uint8_t> Data;
  };
  std::vector<mmsghdr> FMessages;
  std::vector<iovec> FIov;
  std::vector<sockaddr_storage> FSenders;
  std::unique_ptr<uint8_t[]> FSpace; // Size() slots of FCapacity bytes, never zero-filled
  size_t FCapacity = 0;
  size_t FCount = 0;
  // Size() slots of control data for the destination addresses; allocated when first needed.
  std::unique_ptr<uint64_t[]> FControl;
  TlynBytes FData;
  TIdSockAddr FSender;
  TIdSockAddr FDestination;
  mutable std::string FDestinationIP;
  mutable TIdSockAddr FDestinationShown; // the address FDestinationIP is the text of (Len 0: none)
  std::unique_ptr<TObject> FOwnerObject;
  std::vector<THeldSend> FHeld; // Size() slots, their buffers kept from batch to batch
  size_t FHeldCount = 0;
  std::vector<mmsghdr> FHeldMessages;
  std::vector<iovec> FHeldIov;
  std::unique_ptr<uint64_t[]> FHeldControl;
};

// Reports an answer held by HoldSends that could not leave: its destination and the failure.
using TIdHeldSendFailure = std::function<void(const TIdSockAddr& ATo, const Exception& AError)>;

// One binding: a local address and port, the datagram socket bound to it while open, and the
// address of the last sender.
class TIdSocketHandle : public TPersistent {
public:
  // A new binding takes its port from the collection's DefaultPort.
  explicit TIdSocketHandle(TIdSocketHandles* ACollection = nullptr);
  TIdSocketHandle(const TIdSocketHandle&) = delete;
  TIdSocketHandle& operator=(const TIdSocketHandle&) = delete;
  ~TIdSocketHandle() override; // closes the socket

  // Copies IP, Port, PeerIP, PeerPort and IPVersion of another binding.
  void Assign(const TPersistent* Source) override;

  // Opens a socket of IPVersion, closing any socket the binding still holds.
  void AllocateSocket(int ASocketType = Id_SOCK_DGRAM, int AProtocol = 0);
  // Binds the open socket to IP:Port (or a port of ClientPortMin..ClientPortMax when Port is 0)
  // and reads the bound address back.
  void Bind();
  // Shuts and closes the socket; closing a binding without a socket does nothing. Waits for
  // sends under way on the socket, so the descriptor is never closed beneath one of them.
  void CloseSocket();
  // True when a datagram is waiting within ATimeout ms (negative: without limit). Fails with
  // "Connection Closed Gracefully." when the binding has no socket.
  bool Select(int ATimeout);
  bool Readable(int AMSec = IdTimeoutDefault) { return Select(AMSec); }
  // Receives one datagram into the whole of ABuffer (as sized by the caller), waiting for it;
  // returns the byte count with the sender. A datagram larger than ABuffer is not returned: it
  // fails with the socket error "Message too long".
  int RecvFrom(TlynBytes& ABuffer, std::string& VIP, uint16_t& VPort, TIdIPVersion& VIPVersion);
  // Receives, without blocking and with one call, as many waiting datagrams as AContext has
  // slots, each of at most ACapacity bytes; returns how many (0 when none is waiting). Fails
  // with the socket error when the receive itself fails (EBADF without a socket).
  size_t ReceiveBatch(TIdReceiveContext& AContext, size_t ACapacity);
  // Hands on datagram AIndex of the last ReceiveBatch: AContext's Data holds exactly the
  // datagram, its Sender the sender's socket address, and the sender is recorded here as with
  // SetPeer. A datagram that was larger than the capacity raises
  // "Message too long" once its sender is recorded.
  void TakeDatagram(TIdReceiveContext& AContext, size_t AIndex);
  // Sends ABuffer as one datagram to AIP:APort from this binding's socket; returns the bytes
  // sent. AIP may be a literal or a name of the family.
  int SendTo(const std::string& AIP, uint16_t APort, const TlynBytes& ABuffer,
             TIdIPVersion AIPVersion);
  int SendTo(const std::string& AIP, uint16_t APort, const uint8_t* AData, size_t ACount,
             TIdIPVersion AIPVersion);
  // The same to an address already built with MakeSockAddr.
  int SendTo(const TIdSockAddr& AAddr, const uint8_t* AData, size_t ACount);
  // The same with ASource (4 or 16 bytes in network order, of the binding's family) as the
  // datagram's source address: how a wildcard binding answers from the address its request
  // reached. Without a source of the family, or with the wildcard address, as SendTo.
  int SendFrom(const TIdSockAddr& AAddr, const uint8_t* ASource, size_t ASourceCount,
               const uint8_t* AData, size_t ACount);
  // From now until SendHeld, sends to a socket address of the socket's family made on the
  // calling thread (SendTo with a socket address, SendFrom) are copied into AContext and
  // return at once, up to AContext's Size(); the answers a receiving thread composes for one
  // batch then leave with one system call. Sends of other threads leave at once.
  void HoldSends(TIdReceiveContext& AContext);
  // Ends holding and sends what AContext holds, in order; every answer that cannot leave is
  // passed to AOnFailure (after holding has ended, with this binding's peer and AContext's
  // Sender set to its destination, as for a datagram from there), the others still leave.
  void SendHeld(TIdReceiveContext& AContext, const TIdHeldSendFailure& AOnFailure);
  void SetPeer(const std::string& AIP, uint16_t APort, TIdIPVersion AIPVersion = Id_IPv4);
  void SetBinding(const std::string& AIP, uint16_t APort, TIdIPVersion AIPVersion = Id_IPv4);
  void SetSockOpt(int ALevel, int AOptName, int AOptVal);
  // Reads the bound local address and port back from the OS into IP, Port, IPVersion and
  // LocalAddr.
  void UpdateBindingLocal();
  // True when the binding is to every address of its family (0.0.0.0 or ::), or to none yet.
  bool IsWildcard() const;
  // Whether datagrams received on the open socket carry the address they were sent to
  // (TIdReceiveContext::Destination). The UDP listener switches it on for wildcard bindings;
  // elsewhere no control data is asked for. Closing the socket switches it off.
  bool ReceivesDestination() const { return FReceivesDestination; }
  void SetReceivesDestination(bool AValue);
  // Closes the socket and forgets the peer and IPVersion; with AResetLocal also IP and Port.
  void Reset(bool AResetLocal = true);

  bool BroadcastEnabled() const { return FBroadcastEnabled; }
  // Applied to an open socket at once when the value changes.
  void SetBroadcastEnabled(bool AValue);
  uint16_t ClientPortMin() const { return FClientPortMin; }
  void SetClientPortMin(uint16_t AValue) { FClientPortMin = AValue; }
  uint16_t ClientPortMax() const { return FClientPortMax; }
  void SetClientPortMax(uint16_t AValue) { FClientPortMax = AValue; }
  const std::string& IP() const { return FIP; }
  void SetIP(const std::string& AValue) { FIP = AValue; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  // Fails with "Cannot change IPVersion when connected" while a socket is open.
  void SetIPVersion(TIdIPVersion AValue);
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t AValue) { FPort = AValue; }
  TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
  void SetReuseSocket(TIdReuseSocket AValue) { FReuseSocket = AValue; }
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool AValue) { FUseNagle = AValue; }
  bool OverLapped() const { return FOverLapped; }
  void SetOverLapped(bool AValue) { FOverLapped = AValue; }

  TIdStackSocketHandle Handle() const { return FHandle.load(std::memory_order_acquire); }
  // The bound local socket address as read back by Bind (Len 0 before).
  const TIdSockAddr& LocalAddr() const { return FLocalAddr; }
  bool HandleAllocated() const { return Handle() != Id_INVALID_SOCKET; }
  // The text of the last sender's address (or of the one SetPeer gave), made when first read
  // for an address: receiving keeps the sender as a socket address.
  const std::string& PeerIP() const;
  uint16_t PeerPort() const { return FPeerPort; }
  int SocketType() const { return FSocketType.load(); }
  TIdSocketHandles* Collection() const { return FCollection; }

private:
  bool TryBindTo(uint16_t APort);
  // Copies one send into the context held by the calling thread; false when it must leave now.
  bool Hold(const TIdSockAddr& AAddr, const uint8_t* ASource, size_t ASourceCount,
            const uint8_t* AData, size_t ACount);

  TIdSocketHandles* FCollection = nullptr;
  uint16_t FClientPortMin = 0;
  uint16_t FClientPortMax = 0;
  std::atomic<TIdStackSocketHandle> FHandle{Id_INVALID_SOCKET};
  std::string FIP;
  // The last sender as received (Len 0: none, FPeerIP then is the text SetPeer gave), and the
  // address FPeerIP was last made for, so that the text of a sender whose datagrams keep coming
  // is not formatted again for each reading.
  mutable std::string FPeerIP;
  TIdSockAddr FPeerAddr;
  mutable TIdSockAddr FPeerShown;
  TIdSockAddr FLocalAddr;
  uint16_t FPort = 0;
  uint16_t FPeerPort = 0;
  std::atomic<int> FSocketType{0};
  bool FOverLapped = false;
  TIdIPVersion FIPVersion = Id_IPv4;
  TlynCriticalSection FConnectionHandle; // serialises closing
  std::shared_mutex FSendGuard;          // sends share it; closing takes it alone
  bool FBroadcastEnabled = false;
  std::atomic<bool> FReceivesDestination{false};
  // The context sends are held in while a receiving thread holds them, and that thread.
  std::atomic<TIdReceiveContext*> FHolding{nullptr};
  std::atomic<pthread_t> FHoldingThread{};
  bool FUseNagle = true;
  TIdReuseSocket FReuseSocket = rsOSDependent;
};

// The owned collection of bindings of a listener.
class TIdSocketHandles : public TPersistent {
public:
  TIdSocketHandles() = default;
  TIdSocketHandles(const TIdSocketHandles&) = delete;
  TIdSocketHandles& operator=(const TIdSocketHandles&) = delete;
  ~TIdSocketHandles() override;

  // A new binding at the end, with Port = DefaultPort.
  TIdSocketHandle* Add();
  int Count() const { return static_cast<int>(FItems.size()); }
  // EListError "List index out of bounds (%d)" for an index outside 0..Count-1.
  TIdSocketHandle* Items(int Index) const;
  int IndexOf(const TIdSocketHandle* AItem) const;
  // Removing bindings while a listener runs on them fails with EIdBindingsInUse: its threads
  // still use them.
  void Delete(int Index);
  void Clear();
  // The binding whose socket is AHandle, searching from the last one; nil when none.
  TIdSocketHandle* BindingByHandle(TIdStackSocketHandle AHandle) const;
  uint16_t DefaultPort() const { return FDefaultPort; }
  void SetDefaultPort(uint16_t AValue) { FDefaultPort = AValue; }
  // Replaces the items by copies of another collection's items (DefaultPort stays).
  void Assign(const TPersistent* Source) override;

  // While set, bindings cannot be removed. The listener sets it for as long as it is active.
  bool InUse() const { return FInUse.load(); }
  void SetInUse(bool AValue) { FInUse.store(AValue); }

private:
  void CheckNotInUse() const;

  std::vector<std::unique_ptr<TIdSocketHandle>> FItems;
  uint16_t FDefaultPort = 0;
  std::atomic<bool> FInUse{false};
};

// Shared base of the UDP listener and the UDP client.
class TIdUDPBase : public TComponent {
public:
  explicit TIdUDPBase(TComponent* AOwner = nullptr);
  ~TIdUDPBase() override;

  // True while a design-time request is pending or the binding is open.
  virtual bool Active() const;
  // True opens the binding (Binding), false releases it; while designing or loading only the
  // request is remembered and applied by Loaded.
  void SetActive(bool AValue);
  // The binding every send and receive goes through, opened and bound on first use.
  virtual TIdSocketHandle* Binding();

  int BufferSize() const { return FBufferSize.load(); }
  void SetBufferSize(int AValue) { FBufferSize.store(AValue); }
  bool BroadcastEnabled() const { return FBroadcastEnabled; }
  void SetBroadcastEnabled(bool AValue);
  virtual TIdIPVersion IPVersion() const { return FIPVersion; }
  virtual void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }
  virtual std::string Host() const { return FHost; }
  virtual void SetHost(const std::string& AValue) { FHost = AValue; }
  virtual uint16_t Port() const { return FPort; }
  virtual void SetPort(uint16_t AValue) { FPort = AValue; }
  int ReceiveTimeout() const { return FReceiveTimeout; }
  void SetReceiveTimeout(int AValue) { FReceiveTimeout = AValue; }
  TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
  void SetReuseSocket(TIdReuseSocket AValue) { FReuseSocket = AValue; }

  // Receive on Binding: AMSec -1 waits ReceiveTimeout (0 there: without limit), -2 without
  // limit. Returns the byte count, or 0 with an empty peer address and port 0 on timeout.
  virtual int ReceiveBuffer(TlynBytes& ABuffer, std::string& VPeerIP, uint16_t& VPeerPort,
                            int AMSec = IdTimeoutDefault);
  virtual int ReceiveBuffer(TlynBytes& ABuffer, std::string& VPeerIP, uint16_t& VPeerPort,
                            TIdIPVersion& VIPVersion, int AMSec = IdTimeoutDefault);
  virtual int ReceiveBuffer(TlynBytes& ABuffer, int AMSec = IdTimeoutDefault);
  std::string ReceiveString(std::string& VPeerIP, uint16_t& VPeerPort, int AMSec = IdTimeoutDefault,
                            TIdTextEncoding AByteEncoding = IdTextEncoding_ASCII);
  std::string ReceiveString(int AMSec = IdTimeoutDefault,
                            TIdTextEncoding AByteEncoding = IdTextEncoding_ASCII);

  // Sends one datagram through Binding to AHost (resolved for the family) and APort.
  virtual void SendBuffer(const std::string& AHost, uint16_t APort, TIdIPVersion AIPVersion,
                          const TlynBytes& ABuffer);
  virtual void SendBuffer(const std::string& AHost, uint16_t APort, const TlynBytes& ABuffer);
  void Send(const std::string& AHost, uint16_t APort, const std::string& AData,
            TIdTextEncoding AByteEncoding = IdTextEncoding_ASCII);

  // Sends to a broadcast address (255.255.255.255 when AIP is empty; IPv4 only) with
  // SO_BROADCAST switched on for the send and then set back to the binding's BroadcastEnabled.
  void Broadcast(const std::string& AData, uint16_t APort, const std::string& AIP = "",
                 TIdTextEncoding AByteEncoding = IdTextEncoding_ASCII);
  void Broadcast(const TlynBytes& AData, uint16_t APort, const std::string& AIP = "");

  // Applies an Active request remembered while loading.
  void Loaded() override;

protected:
  // Deactivation: closes and frees the client binding.
  virtual void ReleaseBindings();
  // Pushes BroadcastEnabled to the open binding(s).
  virtual void ApplyBroadcastFlag();

  std::unique_ptr<TIdSocketHandle> FBinding; // the client's single binding
  std::atomic<int> FBufferSize{8192};
  bool FDsgnActive = false;
  std::string FHost;
  uint16_t FPort = 0;
  int FReceiveTimeout = IdTimeoutInfinite;
  TIdReuseSocket FReuseSocket = rsOSDependent;
  TIdIPVersion FIPVersion = Id_IPv4;
  bool FBroadcastEnabled = false;
};

} // namespace lyn
