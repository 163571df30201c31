// The roots of the socket components and of their per-peer connection objects, and the option
// objects socket components publish as nested properties: watchdog, heartbeat, proxy and TLS
// (with its OpenSSL and SChannel parts). The log-file options are in lynBase_LogFile.
#pragma once

#include "lynBase_Classes.h"
#include "lynBase_Locks.h"
#include "lynBase_Runtime.h"
#include "lynBase_Types.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lyn {

// ---- Enumerations --------------------------------------------------------------------------

enum TwsProxy : uint8_t { pxyHTTP, pxySocks4, pxySocks4A, pxySocks5 };
enum TwsTLSVersions : uint8_t { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };
enum TwsTLSIOHandler : uint8_t { iohOpenSSL, iohSChannel };
enum TwsOpenSSLAPI : uint8_t { oslAPI_1_0, oslAPI_1_1 };
enum TwsOpenSSLLibPath : uint8_t { oslpNone, oslpDefaultFolder };
enum TlynSChannelCertStoreName : uint8_t { scsnMY, scsnRoot, scsnTrust, scsnCA };
enum TlynSChannelCertStorePath : uint8_t { scspStoreCurrentUser, scspStoreLocalMachine };
// How much of the received data the UDP peers scan for an end-of-frame marker.
enum TtcpEOFScanBuffer : uint8_t { eofScanNone, eofScanLatestBytes, eofScanAllBytes };

class TlynSocketConnection_Base;

// Number of the indexed locks components and connections carry for their descendants.
inline constexpr int cSocketCSCount = 6;

// ---- Socket component ----------------------------------------------------------------------

// Root of the socket components: a main lock that serialises activation and deactivation, six
// indexed locks reserved for descendants, and where events are raised (NotifyEvents).
class TlynSocketComponent_Base : public TlynComponent_Base {
public:
  // NotifyEvents starts as neAsynchronous in a program and as neNoSync inside a plug-in library,
  // where nothing would run calls posted to the main thread (IsLibraryModule).
  explicit TlynSocketComponent_Base(TComponent* AOwner = nullptr);
  ~TlynSocketComponent_Base() override;

  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(); }
  // Stores the dispatch mode. Listener threads read it while the owner may write it.
  virtual void SetNotifyEvents(TwsNotifyEvent aValue);

  // Marks the connection as being freed, then frees it; nothing for nil.
  virtual void FreeConnection(TlynSocketConnection_Base* aConnection);

  virtual void DoEnterCS();
  virtual void DoEnterCSIndex(int aIndex);
  virtual void DoLeaveCS();
  virtual void DoLeaveCSIndex(int aIndex);
  // The main lock exists; false only once destruction has freed it.
  virtual bool HasCS() const;
  virtual bool HasCSIndex(int aIndex) const;

private:
  std::array<std::atomic<TlynCriticalSection*>, cSocketCSCount> FCSArray{};
  std::atomic<TlynCriticalSection*> FCS{nullptr};
  std::atomic<TwsNotifyEvent> FNotifyEvents{neNoSync};
};

// ---- Connection ----------------------------------------------------------------------------

// Root of the per-peer connection objects. Descendants implement the address accessors on
// fields of their own; the base raises EAbstractError for them. Objects are created with new
// and released with Free (or their component's FreeConnection), which sets Freed first so that
// other holders of the reference can see the object is going and not free it a second time.
class TlynSocketConnection_Base : public TObject {
public:
  TlynSocketConnection_Base();
  TlynSocketConnection_Base(const TlynSocketConnection_Base&) = delete;
  TlynSocketConnection_Base& operator=(const TlynSocketConnection_Base&) = delete;
  ~TlynSocketConnection_Base() override;

  // Sets Freed, then destroys the object.
  void Free();
  bool Freed() const { return FFreed.load(); }

  bool Active() const { return GetActive(); }
  // A random identifier of 32 upper-case hexadecimal digits, made on the first read and kept;
  // descendants may store another in FGuid before the connection is shared.
  std::string Guid() const { return GetGuid(); }
  std::string IP() const { return GetIP(); }
  std::string LocalIP() const { return GetLocalIP(); }
  int32_t LocalPort() const { return GetLocalPort(); }
  int32_t Port() const { return GetPort(); }
  virtual TwsIPVersion GetIPVersion() const;

  // The counters and the disconnected flag are shared between threads, so each store is a
  // locked instruction; a value that is already there is not stored again, since reused peers
  // reset them for every datagram.
  int64_t RecBytes() const { return FRecBytes.load(); }
  void SetRecBytes(int64_t aValue) {
    if (FRecBytes.load() != aValue) FRecBytes.store(aValue);
  }
  int64_t SendBytes() const { return FSendBytes.load(); }
  void SetSendBytes(int64_t aValue) {
    if (FSendBytes.load() != aValue) FSendBytes.store(aValue);
  }
  TwsTransport Transport() const { return FTransport; }
  void SetTransport(TwsTransport aValue) { DoSetTransport(aValue); }
  bool Disconnected() const { return FDisconnected.load(); }
  void SetDisconnected(bool aValue) {
    if (FDisconnected.load() != aValue) FDisconnected.store(aValue);
  }
  // The error of an exception event; not owned.
  const Exception* RawException() const { return FRawException; }
  void SetRawException(const Exception* aValue) { FRawException = aValue; }
  // A slot for the application; not owned.
  TObject* Data() const { return FData; }
  void SetData(TObject* aValue) { FData = aValue; }

  virtual void DoEnterCS();
  virtual void DoEnterCSIndex(int aIndex);
  virtual void DoLeaveCS();
  virtual void DoLeaveCSIndex(int aIndex);

protected:
  virtual bool GetActive() const;
  virtual std::string GetGuid() const;
  // The Guid made on the first read when none is stored (under the Guid's lock): a random one
  // unless a descendant derives its own.
  virtual std::string MakeGuid() const;
  virtual std::string GetIP() const;
  virtual std::string GetLocalIP() const;
  virtual int32_t GetLocalPort() const;
  virtual int32_t GetPort() const;
  virtual void DoSetTransport(TwsTransport aValue) { FTransport = aValue; }
  // Puts the fields of this class back to their initial values (the locks stay), for a
  // descendant that reuses an object instead of making a new one. Only for an object no other
  // thread can reach.
  void ResetConnectionFields();

  // Held inline: queued delivery copies a peer for every datagram, and separate lock
  // allocations, made on the listener thread and freed on the main thread, would dominate that
  // copy.
  TlynCriticalSection FCS;
  std::array<TlynCriticalSection, cSocketCSCount> FCSArray;
  mutable std::string FGuid;
  std::atomic<int64_t> FRecBytes{0};
  std::atomic<int64_t> FSendBytes{0};
  std::string FIP;
  std::string FLocalIP;
  int32_t FLocalPort = 0;
  int32_t FPort = 0;
  TwsIPVersion FIPVersion = ipV4;
  TwsTransport FTransport = trpUndefined;
  std::atomic<bool> FDisconnected{false};
  const Exception* FRawException = nullptr;
  TObject* FData = nullptr;
  std::atomic<bool> FFreed{false};

private:
  // Makes the first read of Guid safe when two threads read it at once.
  mutable std::mutex FGuidLock;
};

class TlynSocketConnection : public TlynSocketConnection_Base {};

// ---- Option objects ------------------------------------------------------------------------
// Each copies its own properties in Assign from an object of its class (or a subclass); any
// other source raises EConvertError "Cannot assign a %s to a %s".

class TlynSocketWatchDog_Options : public TPersistent {
public:
  void Assign(const TPersistent* Source) override;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  // Seconds between two checks.
  int32_t Interval() const { return FInterval; }
  void SetInterval(int32_t aValue) { FInterval = aValue; }
  // Restarts tried before giving up; 0 for no limit.
  int32_t Attempts() const { return FAttempts; }
  void SetAttempts(int32_t aValue) { FAttempts = aValue; }

private:
  bool FEnabled = false;
  int32_t FInterval = 60;
  int32_t FAttempts = 0;
};

class TlynSocketHeartBeat_Options : public TPersistent {
public:
  void Assign(const TPersistent* Source) override;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  // Seconds between two heartbeats.
  int32_t Interval() const { return FInterval; }
  void SetInterval(int32_t aValue) { FInterval = aValue; }

private:
  bool FEnabled = false;
  int32_t FInterval = 60;
};

class TlynSocketProxy_Options : public TPersistent {
public:
  void Assign(const TPersistent* Source) override;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& aValue) { FHost = aValue; }
  int32_t Port() const { return FPort; }
  void SetPort(int32_t aValue) { FPort = aValue; }
  TwsProxy ProxyType() const { return FProxyType; }
  void SetProxyType(TwsProxy aValue) { FProxyType = aValue; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& aValue) { FUsername = aValue; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& aValue) { FPassword = aValue; }

private:
  bool FEnabled = false;
  std::string FHost;
  int32_t FPort = 0;
  TwsProxy FProxyType = pxyHTTP;
  std::string FUsername;
  std::string FPassword;
};

class TlynSocketOpenSSL_Options : public TPersistent {
public:
  void Assign(const TPersistent* Source) override;

  TwsOpenSSLAPI APIVersion() const { return FAPIVersion; }
  void SetAPIVersion(TwsOpenSSLAPI aValue) { FAPIVersion = aValue; }
  TwsOpenSSLLibPath LibPath() const { return FLibPath; }
  void SetLibPath(TwsOpenSSLLibPath aValue) { FLibPath = aValue; }

private:
  TwsOpenSSLAPI FAPIVersion = oslAPI_1_0;
  TwsOpenSSLLibPath FLibPath = oslpNone;
};

class TlynSocketSChannel_Options : public TPersistent {
public:
  void Assign(const TPersistent* Source) override;

  const std::string& CertHash() const { return FCertHash; }
  void SetCertHash(const std::string& aValue) { FCertHash = aValue; }
  TlynSChannelCertStoreName CertStoreName() const { return FCertStoreName; }
  void SetCertStoreName(TlynSChannelCertStoreName aValue) { FCertStoreName = aValue; }
  TlynSChannelCertStorePath CertStorePath() const { return FCertStorePath; }
  void SetCertStorePath(TlynSChannelCertStorePath aValue) { FCertStorePath = aValue; }

private:
  std::string FCertHash;
  TlynSChannelCertStoreName FCertStoreName = scsnMY;
  TlynSChannelCertStorePath FCertStorePath = scspStoreCurrentUser;
};

class TlynOpenSSLClient_Options : public TlynSocketOpenSSL_Options {};
class TlynSChannelClient_Options : public TlynSocketSChannel_Options {};

class TlynSocketTLS_Options_Base : public TPersistent {
public:
  void Assign(const TPersistent* Source) override;

  const std::string& CertFile() const { return FCertFile; }
  void SetCertFile(const std::string& aValue) { FCertFile = aValue; }
  const std::string& KeyFile() const { return FKeyFile; }
  void SetKeyFile(const std::string& aValue) { FKeyFile = aValue; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& aValue) { FPassword = aValue; }
  const std::string& RootCertFile() const { return FRootCertFile; }
  void SetRootCertFile(const std::string& aValue) { FRootCertFile = aValue; }
  bool VerifyCertificate() const { return FVerifyCertificate; }
  void SetVerifyCertificate(bool aValue) { FVerifyCertificate = aValue; }
  int32_t VerifyDepth() const { return FVerifyDepth; }
  void SetVerifyDepth(int32_t aValue) { FVerifyDepth = aValue; }
  TwsTLSVersions Version() const { return FVersion; }
  void SetVersion(TwsTLSVersions aValue) { FVersion = aValue; }

private:
  std::string FCertFile;
  std::string FKeyFile;
  std::string FPassword;
  std::string FRootCertFile;
  bool FVerifyCertificate = false;
  int32_t FVerifyDepth = 0;
  TwsTLSVersions FVersion = tlsUndefined;
};

class TlynSocketTLS_Options : public TlynSocketTLS_Options_Base {
public:
  TlynSocketTLS_Options();
  TlynSocketTLS_Options(const TlynSocketTLS_Options&) = delete;
  TlynSocketTLS_Options& operator=(const TlynSocketTLS_Options&) = delete;
  ~TlynSocketTLS_Options() override;

  // From another full TLS object: everything, the base part and both library parts included.
  // From a plain TlynSocketTLS_Options_Base: the base part.
  void Assign(const TPersistent* Source) override;

  // Protocol names offered with ALPN, one per entry.
  const std::vector<std::string>& ALPNProtocols() const { return FALPNProtocols; }
  std::vector<std::string>& ALPNProtocols() { return FALPNProtocols; }
  void SetALPNProtocols(const std::vector<std::string>& aValue) { FALPNProtocols = aValue; }
  TwsTLSIOHandler IOHandler() const { return FIOHandler; }
  void SetIOHandler(TwsTLSIOHandler aValue) { FIOHandler = aValue; }
  TlynOpenSSLClient_Options* OpenSSL_Options() const { return FOpenSSL_Options.get(); }
  void SetOpenSSL_Options(const TlynOpenSSLClient_Options* aValue);
  TlynSChannelClient_Options* SChannel_Options() const { return FSChannel_Options.get(); }
  void SetSChannel_Options(const TlynSChannelClient_Options* aValue);

private:
  std::vector<std::string> FALPNProtocols;
  TwsTLSIOHandler FIOHandler = iohOpenSSL;
  std::unique_ptr<TlynOpenSSLClient_Options> FOpenSSL_Options;
  std::unique_ptr<TlynSChannelClient_Options> FSChannel_Options;
};

} // namespace lyn
