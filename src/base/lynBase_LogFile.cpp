/*
 * Implements the traffic log: copying of log options, an append-only file stream that refuses
 * symbolic links, the intercept-driven base log, the plain file log and the locked UDP line
 * writer. TIdLogBase turns changes of Active into Open and Close, and its intercept hooks build
 * prefixed lines that TIdLogFile passes through WriteLine to a TIdAppendFileStream.
 * TlynIdLogFileBase wraps Filename, Open, Close and WriteLine in its re-entrant lock and adds
 * WriteWholeLine. That method composes a line outside the lock and opens the file on demand,
 * marking it FKeptOpen. When a write fails it closes a kept-open file, counts the loss and reports
 * it through OnWriteFailure at most once per cWriteFailureReportMs.
 */
#include "lynBase_LogFile.h"

#include "lynBase_Helpers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace lyn {

namespace {

const char* const cCRLF = "\r\n";

// Each byte becomes one char of the same value; nothing is decoded as UTF-8.
std::string BytesAsText(const TlynBytes& aBytes) {
  return std::string(aBytes.begin(), aBytes.end());
}

std::string ErrorText(int aError) {
  char buffer[256];
  // The GNU variant may return a static string instead of filling the buffer.
  const char* text = strerror_r(aError, buffer, sizeof buffer);
  return text ? std::string(text) : std::string("error ") + std::to_string(aError);
}

} // namespace

// ---- TlynSocketLogFile ---------------------------------------------------------------------

void TlynSocketLogFile::Assign(const TPersistent* Source) {
  // Copies Enabled, FileName and Addresses from another option object; every other source goes to
  // TPersistent::Assign.
  if (const auto* source = dynamic_cast<const TlynSocketLogFile*>(Source)) {
    FEnabled = source->FEnabled;
    FFileName = source->FFileName;
    FAddresses = source->FAddresses;
    return;
  }
  TPersistent::Assign(Source);
}

// ---- TIdAppendFileStream -------------------------------------------------------------------

TIdAppendFileStream::TIdAppendFileStream(const std::string& aFileName) : FFileName(aFileName) {
  // Opening without O_CREAT first tells a missing file apart: only ENOENT leads to the create
  // attempt, whose failure raises EFCreateError, while every other failure raises EFOpenError.
  FHandle = ::open(aFileName.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (FHandle >= 0) return;
  int error = errno;
  if (error == ENOENT) {
    FHandle =
        ::open(aFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (FHandle >= 0) return;
    error = errno;
    throw EFCreateError(
        Format("Cannot create file \"%s\". %s", aFileName.c_str(), ErrorText(error).c_str()));
  }
  // O_NOFOLLOW makes open fail with ELOOP when the last component of the path is a symbolic link.
  if (error == ELOOP)
    throw EFOpenError(Format("Cannot open file \"%s\". It is a symbolic link, which is not "
                             "followed; name the file itself",
                             aFileName.c_str()));
  throw EFOpenError(
      Format("Cannot open file \"%s\". %s", aFileName.c_str(), ErrorText(error).c_str()));
}

TIdAppendFileStream::~TIdAppendFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

void TIdAppendFileStream::Write(const std::string& aBytes) {
  // One write to a file opened for appending lands whole at the end of the file, whatever other
  // threads or processes append meanwhile; only a short write (a full disk) continues in another.
  const char* data = aBytes.data();
  size_t left = aBytes.size();
  // A short write advances past the bytes written and loops for the rest; EINTR retries the same
  // bytes, and any other error raises.
  while (left > 0) {
    const ssize_t written = ::write(FHandle, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      throw EIdException(
          Format("Cannot write to file \"%s\". %s", FFileName.c_str(), ErrorText(error).c_str()));
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

// ---- TIdLogBase ----------------------------------------------------------------------------

TIdLogBase::TIdLogBase(TComponent* AOwner) : TComponent(AOwner) {}

// Descendants close what they opened in their own destructors; this one only records it.
TIdLogBase::~TIdLogBase() {
  FActive.store(false);
}

void TIdLogBase::DoSetActive(bool aValue) {
  // Loaded applies the stored value later.
  if (IsLoading() || IsDesigning()) {
    FActive.store(aValue);
    return;
  }
  if (aValue == FActive.load()) return;
  // Open or Close may raise; the store below is then skipped and Active keeps its old value.
  if (aValue)
    Open();
  else
    Close();
  FActive.store(aValue);
}

void TIdLogBase::Loaded() {
  // Clearing the stored flag before applying it makes DoSetActive see a real change from false, so
  // a loaded true actually opens the log.
  const bool wanted = FActive.exchange(false);
  TComponent::Loaded();
  if (wanted) DoSetActive(true);
}

void TIdLogBase::Connect() {
  if (Active()) WriteStatusLine("Connected.");
}

void TIdLogBase::Disconnect() {
  if (Active()) WriteStatusLine("Disconnected.");
}

std::string TIdLogBase::InterceptPrefix() const {
  // With LogTime off the prefix is empty and the line reads "Recv : data".
  return LogTime() ? TimeStamp() : std::string();
}

void TIdLogBase::Receive(const TlynBytes& aBuffer) {
  if (!Active()) return;
  std::string text = BytesAsText(aBuffer);
  if (ReplaceCRLF()) text = ReplaceLineBreaks(text);
  WriteReceivedLine(InterceptPrefix(), text);
}

void TIdLogBase::Send(const TlynBytes& aBuffer) {
  if (!Active()) return;
  std::string text = BytesAsText(aBuffer);
  if (ReplaceCRLF()) text = ReplaceLineBreaks(text);
  WriteSentLine(InterceptPrefix(), text);
}

std::string TIdLogBase::ReplaceLineBreaks(const std::string& aText) {
  std::string result;
  result.reserve(aText.size());
  for (size_t i = 0; i < aText.size(); ++i) {
    const char c = aText[i];
    // Example: "a\r\nb\rc\n" becomes "a<EOL>b<CR>c<LF>"; a CR as the last byte becomes <CR>.
    if (c == '\r' && i + 1 < aText.size() && aText[i + 1] == '\n') {
      result += "<EOL>";
      ++i;
    } else if (c == '\r') {
      result += "<CR>";
    } else if (c == '\n') {
      result += "<LF>";
    } else {
      result += c;
    }
  }
  return result;
}

std::string TIdLogBase::CurrentTimeStamp() {
  // Every line carries one: the date and time up to the second are formatted once a second per
  // thread, the milliseconds each time.
  struct TSecondText {
    time_t Second = -1;
    char Text[80] = {};
    size_t Length = 0;
  };
  // Per-thread cache, so no lock is needed; Second starts at -1, so the first call on a thread
  // always formats.
  thread_local TSecondText cached;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec != cached.Second) {
    struct tm local {};
    localtime_r(&now.tv_sec, &local);
    const int length = std::snprintf(
        cached.Text, sizeof cached.Text, "%04d-%02d-%02d %02d:%02d:%02d.", local.tm_year + 1900,
        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // A failing snprintf leaves the date part empty instead of giving a negative length.
    cached.Length = length > 0 ? static_cast<size_t>(length) : 0;
    cached.Second = now.tv_sec;
  }
  // Always three digits, zero-padded: 7 ms gives "007", 123 ms gives "123".
  const int milli = static_cast<int>(now.tv_nsec / 1000000);
  std::string stamp(cached.Text, cached.Length);
  stamp += static_cast<char>('0' + milli / 100);
  stamp += static_cast<char>('0' + milli / 10 % 10);
  stamp += static_cast<char>('0' + milli % 10);
  return stamp;
}

// ---- TIdLogFile ----------------------------------------------------------------------------

TIdLogFile::TIdLogFile(TComponent* AOwner) : TIdLogBase(AOwner) {}

TIdLogFile::~TIdLogFile() {
  FFileStream.reset();
}

void TIdLogFile::SetFilename(const std::string& aValue) {
  // The check looks at the stream, not at Active.
  if (FFileStream) throw EIdException("Unable to set Filename while log file is open.");
  FFilename = aValue;
}

void TIdLogFile::Open() {
  if (IsDesigning()) return;
  // Release an earlier stream first, so a second Open cannot leak the file it had open.
  FFileStream.reset();
  FFileStream = std::make_unique<TIdAppendFileStream>(FFilename);
}

void TIdLogFile::Close() {
  // Moving the stream out empties FFileStream before the stream's destructor closes the
  // descriptor.
  std::unique_ptr<TIdAppendFileStream> stream = std::move(FFileStream);
  FFileStream = nullptr;
  stream.reset();
}

void TIdLogFile::WriteStatusLine(const std::string& aText) {
  WriteLine("Stat " + aText + cCRLF);
}

void TIdLogFile::WriteReceivedLine(const std::string& aPrefix, const std::string& aData) {
  WriteLine("Recv " + aPrefix + ": " + aData + cCRLF);
}

void TIdLogFile::WriteSentLine(const std::string& aPrefix, const std::string& aData) {
  WriteLine("Sent " + aPrefix + ": " + aData + cCRLF);
}

void TIdLogFile::WriteFormattedLine(const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  // va_end must run whether the write returns or raises; the exception is passed on unchanged.
  try {
    WriteFormattedLineV(aFormat, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
}

void TIdLogFile::WriteFormattedLineV(const char* aFormat, va_list aArgs) {
  // Turning Active on may raise from Open, and the line is then not written.
  if (!Active()) SetActive(true);
  va_list copy;
  va_copy(copy, aArgs);
  // The length is measured on a copy because vsnprintf consumes the va_list; size()+1 lets the
  // terminator land in the string's own terminator slot. A result of zero or below leaves the text
  // empty.
  const int needed = std::vsnprintf(nullptr, 0, aFormat, copy);
  va_end(copy);
  std::string text;
  if (needed > 0) {
    text.resize(static_cast<size_t>(needed));
    std::vsnprintf(text.data(), text.size() + 1, aFormat, aArgs);
  }
  if (ReplaceCRLF()) text = ReplaceLineBreaks(text);
  const std::string prefix = LogTime() ? TimeStamp() + " " : std::string();
  WriteLine(prefix + text + cCRLF);
}

void TIdLogFile::WriteLine(const std::string& aLine) {
  // Writes nothing, and raises nothing, while the file is closed.
  if (FFileStream) FFileStream->Write(aLine);
}

// ---- TlynIdLogFileBase ---------------------------------------------------------------------

TlynIdLogFileBase::TlynIdLogFileBase(TComponent* AOwner)
    : TIdLogFile(AOwner), FLock(std::make_unique<TlynCriticalSection>()) {}

TlynIdLogFileBase::~TlynIdLogFileBase() {
  // The base destruction closes the file; nothing may be inside a line by now.
  FLock.reset();
}

std::string TlynIdLogFileBase::Filename() const {
  TlynLock lock(*FLock);
  return FFilename;
}

void TlynIdLogFileBase::SetFilename(const std::string& aValue) {
  TlynLock lock(*FLock);
  // A file opened through Open has FKeptOpen false and stays open, so TIdLogFile::SetFilename
  // raises; a kept-open file under the same name is left open.
  if (FKeptOpen) {
    if (aValue == FFilename) return;
    Close();
  }
  TIdLogFile::SetFilename(aValue);
}

void TlynIdLogFileBase::Open() {
  TlynLock lock(*FLock);
  FKeptOpen = false;
  TIdLogFile::Open();
}

void TlynIdLogFileBase::Close() {
  TlynLock lock(*FLock);
  FKeptOpen = false;
  TIdLogFile::Close();
}

void TlynIdLogFileBase::Reopen() {
  TlynLock lock(*FLock);
  // Only a file a line writer opened is closed; the next WriteWholeLine opens Filename again.
  if (FKeptOpen) Close();
}

// A backslash becomes two backslashes and CR becomes a backslash followed by r, so an escaped line
// never contains a raw line break.
void TlynIdLogFileBase::AppendEscaped(std::string& aTo, const std::string& aData) {
  for (const char c : aData) {
    switch (c) {
    case '\r':
      aTo += "\\r";
      break;
    case '\n':
      aTo += "\\n";
      break;
    case '\\':
      aTo += "\\\\";
      break;
    default:
      aTo += c;
    }
  }
}

std::string TlynIdLogFileBase::EscapeData(const std::string& aData) {
  std::string result;
  result.reserve(aData.size());
  AppendEscaped(result, aData);
  return result;
}

void TlynIdLogFileBase::WriteLine(const std::string& aLine) {
  TlynLock lock(*FLock);
  TIdLogFile::WriteLine(aLine);
}

void TlynIdLogFileBase::LogSendString(const std::string& aText) {
  // The stamp is passed as the prefix, so the line goes through the virtual WriteSentLine, which a
  // descendant may override.
  WriteSentLine(TimeStamp(), EscapeData(aText));
}

void TlynIdLogFileBase::LogSendDecodedString(const std::string& aText) {
  WriteLine("Sent " + TimeStamp() + ": " + EscapeData(aText) + cCRLF);
}

void TlynIdLogFileBase::LogRecvString(const std::string& aText) {
  WriteReceivedLine(TimeStamp(), EscapeData(aText));
}

void TlynIdLogFileBase::LogRecvDecodedString(const std::string& aText) {
  WriteLine("Recv " + TimeStamp() + ": " + EscapeData(aText) + cCRLF);
}

void TlynIdLogFileBase::WriteWholeLine(const char* aDirection, const std::string& aText,
                                       TwsTransport aTransport) {
  // Composed before the lock is taken: threads that log at once wait only for each other's
  // write.
  const std::string stamp = TimeStamp();
  // UDP lines carry no transport name; every other transport gets its name and a blank.
  const char* transport = aTransport == trpUDP ? "" : TransportName(aTransport);
  std::string line;
  // Reserves 5 bytes for the direction, the stamp, 2 for ": ", 4 for a transport name and blank,
  // the text plus an eighth for escapes, and 2 for CR LF; a longer line only reallocates.
  line.reserve(5 + stamp.size() + 2 + 4 + aText.size() + aText.size() / 8 + 2);
  line += aDirection;
  line += stamp;
  line += ": ";
  if (*transport) {
    line += transport;
    line += ' ';
  }
  const TlynLogAddresses addresses = Addresses();
  const TlynLogDataMask mask = FDataMask.load(std::memory_order_relaxed);
  // Masking works on a copy, so the caller's text is unchanged; with laFull or no mask the text is
  // written as it is.
  if (addresses != laFull && mask) {
    std::string masked = aText;
    mask(masked, addresses);
    AppendEscaped(line, masked);
  } else {
    AppendEscaped(line, aText);
  }
  line += cCRLF;

  std::string reason;
  uint64_t lost = 0;
  {
    TlynLock lock(*FLock);
    try {
      // Opening on demand marks the file kept open, so Reopen and SetFilename may close it later.
      if (!FFileStream) {
        TIdLogFile::Open();
        FKeptOpen = FFileStream != nullptr;
      }
      TIdLogFile::WriteLine(line);
      // Returning here releases the lock through TlynLock's destructor and skips the report below.
      return;
    } catch (const Exception& E) {
      // Opened again by the next line: a full disk or a vanished mount may have recovered.
      if (FKeptOpen) Close();
      // Close re-enters the lock this thread already holds. NoteLostLine runs under the lock; when
      // it is not yet time to report, the loss is only counted.
      if (!NoteLostLine(lost)) return;
      reason = E.Message();
    }
  }
  // Outside the lock: the handler may log elsewhere, or write through this writer again.
  if (OnWriteFailure) {
    try {
      OnWriteFailure(reason, lost);
    } catch (...) {
      // A report that fails must not fail the traffic it is written for.
    }
  }
}

bool TlynIdLogFileBase::NoteLostLine(uint64_t& aLost) {
  // Example: a loss at 0 ms is reported with 1; one at 300 ms is only counted; one at 1200 ms is
  // reported with 2.
  FLinesDropped.fetch_add(1, std::memory_order_relaxed);
  ++FUnreportedLost;
  const uint64_t now = GetTickCount64();
  // GetTickDiff64 keeps the interval right across a wrap of the tick counter.
  if (FReported && GetTickDiff64(FLastReportMs, now) < cWriteFailureReportMs) return false;
  FReported = true;
  FLastReportMs = now;
  aLost = FUnreportedLost;
  FUnreportedLost = 0;
  return true;
}

void TlynIdLogFileBase::LogSentLine(const std::string& aText, TwsTransport aTransport) {
  // The direction text carries its trailing blank, since WriteWholeLine appends the stamp straight
  // after it.
  WriteWholeLine("Sent ", aText, aTransport);
}

void TlynIdLogFileBase::LogReceivedLine(const std::string& aText, TwsTransport aTransport) {
  WriteWholeLine("Recv ", aText, aTransport);
}

} // namespace lyn
