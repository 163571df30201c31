// What every UDP component shares: the peer objects handed to its events (the remote and local
// address of one datagram exchange, the received bytes, logging hooks and WriteData), and
// TlynUDPComponent, which raises OnUDPConnect, OnUDPDisconnect, OnUDPRead and OnUDPException
// in the thread its NotifyEvents selects: at once in the calling thread (neNoSync), queued to
// the main thread (neAsynchronous) or handed to the main thread while the caller waits
// (neSynchronous). Queued delivery works on copies held in notification objects.
#pragma once

#include "lynBase_LogFile.h"
#include "lynBase_Runtime.h"
#include "lynBase_Types.h"
#include "lynSocket_Classes.h"

#include <cstdint>
#include <functional>
#include <string>

namespace lyn {

// Error callback of a peer: a failed write or log line, never raised to the writer.
using TlynUDPSocketExceptionEvent = std::function<void(TObject* Sender, const Exception& E)>;

// The log-file options of the UDP components.
class TlynUDPLogFile : public TlynSocketLogFile {};

// ---- Peers ---------------------------------------------------------------------------------

// Addresses and logging of one datagram exchange. The base sends nothing: WriteText and
// WriteBytes only log the sent line; sending peers override both and call the base first.
class TlynUDPSocket_Base : public TlynSocketConnection {
public:
  TlynUDPSocket_Base() = default;

  // End-of-frame settings are stored per peer; the UDP server path does not consult them.
  TtcpEOFScanBuffer UDPEndOfFrameScanBuffer() const { return FUDPEndOfFrameScanBuffer; }
  void SetUDPEndOfFrameScanBuffer(TtcpEOFScanBuffer aValue) { FUDPEndOfFrameScanBuffer = aValue; }
  const TlynBytes& UDPEndOfFrame() const { return FUDPEndOfFrame; }
  void AddUDPEndOfFrame(uint8_t aByte) { FUDPEndOfFrame.push_back(aByte); }
  void ClearUDPEndOfFrame() { FUDPEndOfFrame.clear(); }

  // Remote address text (dotted decimal or eight upper-case hexadecimal groups) and port.
  void SetIP(const std::string& aValue) { FIP = aValue; }
  void SetPort(int32_t aValue) { FPort = aValue; }
  // The local address and port the datagram arrived on.
  void SetLocalIP(const std::string& aValue) { FLocalIP = aValue; }
  void SetLocalPort(int32_t aValue) { FLocalPort = aValue; }
  TwsIPVersion IPVersion() const { return GetIPVersion(); }
  void SetIPVersion(TwsIPVersion aValue) { FIPVersion = aValue; }

  // The shared traffic-log writer, or nil; not owned.
  TlynIdUDPLogFile* LogFile() const { return FLogFile; }
  void SetLogFile(TlynIdUDPLogFile* aValue) { FLogFile = aValue; }

  // Logs aBuffer as a received line when a log writer is set; a failure goes to OnException.
  void LogData(const TlynBytes& aBuffer);
  // Writes aValue as one datagram (US-ASCII); a failure goes to OnException, never to the caller.
  void WriteData(const std::string& aValue);
  // Writes aValue as one datagram; a failure goes to OnException, never to the caller.
  virtual void WriteData(const TlynBytes& aValue);

  TlynUDPSocketExceptionEvent OnException;

  TwsIPVersion GetIPVersion() const override { return FIPVersion; }

protected:
  bool GetActive() const override { return false; }
  std::string GetIP() const override { return FIP; }
  std::string GetLocalIP() const override { return FLocalIP; }
  int32_t GetLocalPort() const override { return FLocalPort; }
  int32_t GetPort() const override { return FPort; }

  virtual void LogSentText(const std::string& aText);
  virtual void LogReceivedText(const std::string& aText);
  virtual void LogReceivedBytes(const TlynBytes& aBytes);
  virtual void WriteText(const std::string& aValue);
  virtual void WriteBytes(const TlynBytes& aValue);

  // Passes a failure of a write or a log line to OnException; nothing escapes.
  void ReportException(const Exception& E);

  TtcpEOFScanBuffer FUDPEndOfFrameScanBuffer = eofScanNone;
  TlynBytes FUDPEndOfFrame;
  TlynIdUDPLogFile* FLogFile = nullptr;
};

// A peer with the datagram it brought.
class TlynUDPSocket : public TlynUDPSocket_Base {
public:
  TlynUDPSocket() = default;

  // The received datagram. Queued events hand it over as their Bytes parameter; the peer copy
  // they carry has it empty.
  const TlynBytes& MsgRead() const { return FMsgRead; }
  TlynBytes& MsgRead() { return FMsgRead; }
  void SetMsgRead(TlynBytes aValue) { FMsgRead = std::move(aValue); }

  // Copies IP, LocalIP, Port, LocalPort, IPVersion, Guid (the source makes its own first when it
  // has none), the log writer and OnException; nothing for nil. MsgRead, RawException, counters
  // and any binding stay as they are.
  virtual void Assign(const TlynUDPSocket* aSource);

  // A new, empty peer of this object's class; queued dispatch copies a peer into one with
  // Assign. Classes below override it so that the copy keeps their class.
  virtual TlynUDPSocket* NewInstance() const { return new TlynUDPSocket(); }

protected:
  TlynBytes FMsgRead;
};

} // namespace lyn
