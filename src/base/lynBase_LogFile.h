// The traffic log: the option object components publish as their LogFile property, and the
// writer that appends one line per datagram to a text file.
//
// Lines read "Recv " or "Sent ", the local date and time, ": " and the data, ended by CR LF. The
// date and time have one fixed form on every system: ISO 8601 local date and time with
// milliseconds, "2025-12-08 11:35:02.123". The data of a datagram is written with CR, LF and
// backslash escaped as \r, \n and \\, so that no datagram can end its line early or make up a
// line of its own; every other byte is written as it is. The CR LF at its end is the only line
// break of a line.
//
// The UDP transport writes each line under the writer's lock and keeps the file open between
// lines (opening it costs more than the line). The file is opened again when the writer's
// Filename changes and after Reopen, which is what a program calls when its log has been
// rotated (SIGHUP), so that the next line goes to a new file of the configured name. Each line
// is written with one call to the file opened for appending, which the system appends whole
// whatever other writers, in this process or another, append meanwhile.
#pragma once

#include "lynBase_Locks.h"
#include "lynBase_Runtime.h"
#include "lynBase_Types.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lyn {

// Log-file options: whether traffic is logged, to which file, and with which addresses.
// Components own one and copy
// what their LogFile setter is given into it.
class TlynSocketLogFile : public TPersistent {
public:
  TlynSocketLogFile() = default;

  // Copies Enabled and FileName from another log-file option object; any other source raises
  // EConvertError "Cannot assign a %s to a %s".
  void Assign(const TPersistent* Source) override;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  const std::string& FileName() const { return FFileName; }
  void SetFileName(const std::string& aValue) { FFileName = aValue; }
  // How the addresses inside the logged data are shown (laFull, the default: as they are).
  TlynLogAddresses Addresses() const { return FAddresses; }
  void SetAddresses(TlynLogAddresses aValue) { FAddresses = aValue; }

private:
  bool FEnabled = false;
  std::string FFileName;
  TlynLogAddresses FAddresses = laFull;
};

// Rewrites the addresses inside one line's data as aPolicy shows them; given by the component
// that knows the data's format.
using TlynLogDataMask = void (*)(std::string& Data, TlynLogAddresses Policy);

// A file opened for appending: an existing file keeps its content, a missing one is created
// with mode 0644 (less the process's umask). A symbolic link in the file's place is not
// followed: whoever can plant one in a log folder would otherwise make the server append to any
// file it may write. Raises EFOpenError or EFCreateError naming the file and the system's reason
// when it cannot.
class TIdAppendFileStream : public TObject {
public:
  explicit TIdAppendFileStream(const std::string& aFileName);
  TIdAppendFileStream(const TIdAppendFileStream&) = delete;
  TIdAppendFileStream& operator=(const TIdAppendFileStream&) = delete;
  ~TIdAppendFileStream() override;

  // Appends the bytes at the end of the file in one write, which writers in other processes
  // cannot interleave (only a short write, on a full disk, takes a second one). Raises
  // EIdException when the bytes cannot be written.
  void Write(const std::string& aBytes);
  const std::string& FileName() const { return FFileName; }

private:
  std::string FFileName;
  int FHandle = -1;
};

// The log component: the switch Active and the line writers descendants provide. When chained
// into a stream connection it also logs connects, disconnects and the data both ways (the
// intercept path; the UDP transport does not use it).
class TIdLogBase : public TComponent {
public:
  explicit TIdLogBase(TComponent* AOwner = nullptr);
  ~TIdLogBase() override;

  // Writing Active while loading or designing only stores the value; otherwise a change to true
  // opens the log and a change to false closes it, and the value is stored once that returned
  // (a failing Open leaves Active false). A stored true is applied when loading ends.
  bool Active() const { return FActive.load(); }
  void SetActive(bool aValue) { DoSetActive(aValue); }
  // Intercept path: prefix received and sent data with the date and time.
  bool LogTime() const { return FLogTime.load(); }
  void SetLogTime(bool aValue) { FLogTime.store(aValue); }
  // Intercept path: show line breaks inside logged data as <EOL>, <CR> and <LF>.
  bool ReplaceCRLF() const { return FReplaceCRLF.load(); }
  void SetReplaceCRLF(bool aValue) { FReplaceCRLF.store(aValue); }

  void Loaded() override;

  // Intercept hooks of a stream connection.
  virtual void Connect();
  virtual void Disconnect();
  virtual void Receive(const TlynBytes& aBuffer);
  virtual void Send(const TlynBytes& aBuffer);

  // "Stat " + text.
  virtual void WriteStatusLine(const std::string& aText) = 0;
  // "Recv " + prefix + ": " + data.
  virtual void WriteReceivedLine(const std::string& aPrefix, const std::string& aData) = 0;
  // "Sent " + prefix + ": " + data.
  virtual void WriteSentLine(const std::string& aPrefix, const std::string& aData) = 0;
  virtual void Open() {}
  virtual void Close() {}

  // Every CR LF becomes "<EOL>", then every other CR "<CR>" and every other LF "<LF>".
  static std::string ReplaceLineBreaks(const std::string& aText);
  // The local date and time as the log writes them: "2025-12-08 11:35:02.123".
  static std::string CurrentTimeStamp();

protected:
  virtual void DoSetActive(bool aValue);
  // The date and time a line carries, read once per line.
  virtual std::string TimeStamp() const { return CurrentTimeStamp(); }

private:
  std::string InterceptPrefix() const;

  std::atomic<bool> FActive{false};
  std::atomic<bool> FLogTime{true};
  std::atomic<bool> FReplaceCRLF{true};
};

// The log written to a file.
class TIdLogFile : public TIdLogBase {
public:
  explicit TIdLogFile(TComponent* AOwner = nullptr);
  ~TIdLogFile() override;

  virtual std::string Filename() const { return FFilename; }
  // Raises EIdException "Unable to set Filename while log file is open." while the file is open.
  virtual void SetFilename(const std::string& aValue);

  void WriteStatusLine(const std::string& aText) override;
  void WriteReceivedLine(const std::string& aPrefix, const std::string& aData) override;
  void WriteSentLine(const std::string& aPrefix, const std::string& aData) override;
  // Opens Filename for appending, creating it when missing (not in design mode). Does not look
  // at Active. Opening again without Close first closes the earlier file.
  void Open() override;
  // Closes the file; harmless when it is closed.
  void Close() override;

  // Opens the log (sets Active) when it is not active, then writes the date and time and a
  // blank when LogTime, then the text formatted printf-style, line breaks replaced when
  // ReplaceCRLF.
  void WriteFormattedLine(const char* aFormat, ...) __attribute__((format(printf, 2, 3)));
  virtual void WriteFormattedLineV(const char* aFormat, va_list aArgs);
  // Writes the line's bytes as they are at the end of the file; nothing when it is closed.
  virtual void WriteLine(const std::string& aLine);

protected:
  std::string FFilename;
  std::unique_ptr<TIdAppendFileStream> FFileStream;
};

// The file log the UDP components use: writes are serialised by a re-entrant lock, so several
// listener threads can log through one writer and lines never mix.
class TlynIdLogFileBase : public TIdLogFile {
public:
  explicit TlynIdLogFileBase(TComponent* AOwner = nullptr);
  ~TlynIdLogFileBase() override;

  void EnterCS() { FLock->Acquire(); }
  void LeaveCS() { FLock->Release(); }

  // The name is read and written under the lock, so setting it waits for a line that another
  // thread is writing. A new name closes a file the line writers keep open; while the file is
  // open through Open, setting it raises the error.
  std::string Filename() const override;
  void SetFilename(const std::string& aValue) override;
  void Open() override;
  void Close() override;
  void WriteLine(const std::string& aLine) override;

  // "Sent <date time>: text" through WriteSentLine, the text escaped (EscapeData).
  virtual void LogSendString(const std::string& aText);
  // The same line, written straight with WriteLine.
  virtual void LogSendDecodedString(const std::string& aText);
  // "Recv <date time>: text" through WriteReceivedLine, the text escaped (EscapeData).
  virtual void LogRecvString(const std::string& aText);
  // The same line, written straight with WriteLine.
  virtual void LogRecvDecodedString(const std::string& aText);

  // One whole traffic line, as the transport writes it: "Sent " / "Recv ", TimeStamp, ": ",
  // the transport's name and a blank for data that came or goes on another transport than UDP
  // ("TCP "), and the text with its addresses shown as Addresses says (through the mask
  // function) and escaped (EscapeData), composed outside the lock; under it the file is opened
  // when it is not open yet and stays open afterwards. These never raise: a line that cannot be
  // written (a full disk, a folder gone, a file the process may not write) is counted as lost
  // and closes the file, so the next line tries to open it again, and the traffic the line
  // describes goes on as if it had been written. OnWriteFailure reports the losses.
  void LogSentLine(const std::string& aText, TwsTransport aTransport = trpUDP);
  void LogReceivedLine(const std::string& aText, TwsTransport aTransport = trpUDP);
  // How the addresses inside the data are shown: with anything but laFull every line's data
  // passes the mask function first (none set: the data is written as it is). Any thread; the
  // mask function is set before lines are written.
  TlynLogAddresses Addresses() const { return FAddresses.load(std::memory_order_relaxed); }
  void SetAddresses(TlynLogAddresses aValue) {
    FAddresses.store(aValue, std::memory_order_relaxed);
  }
  void SetDataMask(TlynLogDataMask aMask) { FDataMask.store(aMask); }
  // Closes a file kept open by the line writers, so that the next line opens Filename afresh
  // (creating it when it was moved away). A file opened with Open stays open.
  void Reopen();

  // Lines LogSentLine and LogReceivedLine could not write, since the writer was made.
  uint64_t LinesDropped() const { return FLinesDropped.load(std::memory_order_relaxed); }
  // Raised, outside the lock, on the thread of a line that could not be written, at most once a
  // second: the system's reason for the latest loss and the lines lost since the previous report
  // (this one included). Set it before lines are written.
  std::function<void(const std::string& Reason, uint64_t Lost)> OnWriteFailure;
  // Shortest time between two reports, in milliseconds.
  static constexpr uint64_t cWriteFailureReportMs = 1000;

  // CR, LF and backslash as \r, \n and \\; every other byte unchanged.
  static std::string EscapeData(const std::string& aData);
  // The same, appended to aTo.
  static void AppendEscaped(std::string& aTo, const std::string& aData);

protected:
  std::unique_ptr<TlynCriticalSection> FLock;

private:
  void WriteWholeLine(const char* aDirection, const std::string& aText, TwsTransport aTransport);

  // Counts a lost line (under the lock); true when it is time to report, with the
  // lines lost since the previous report in aLost.
  bool NoteLostLine(uint64_t& aLost);

  // The file is open because a line writer opened it, not because of Open.
  bool FKeptOpen = false;
  std::atomic<uint64_t> FLinesDropped{0};
  std::atomic<TlynLogAddresses> FAddresses{laFull};
  std::atomic<TlynLogDataMask> FDataMask{nullptr};
  // Under the lock: lines lost since the last report and when that was (ticks in ms, 0: never).
  uint64_t FUnreportedLost = 0;
  uint64_t FLastReportMs = 0;
  bool FReported = false;
};

// The UDP server's writer.
class TlynIdUDPLogFile : public TlynIdLogFileBase {
public:
  using TlynIdLogFileBase::TlynIdLogFileBase;
};

// The UDP client's writer.
class TlynIdLogFileClient : public TlynIdLogFileBase {
public:
  using TlynIdLogFileBase::TlynIdLogFileBase;
};

} // namespace lyn
