#include "lynBase_LogFile.h"

#include "lynBase_Helpers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace lyn {

namespace {

const char* const cCRLF = "\r\n";

std::string BytesAsText(const TlynBytes& aBytes) {
  return std::string(aBytes.begin(), aBytes.end());
}

std::string ErrorText(int aError) {
  char buffer[256];
  // The GNU variant may return a static string instead of filling the buffer.
  const char* text = strerror_r(aError, buffer, sizeof buffer);
  return text ? std::string(text) : std::string("error ") + std::to_string(aError);
}

// Holds an exclusive flock for one write; other processes that lock the file wait meanwhile.
class TFileLineLock {
public:
  explicit TFileLineLock(int aHandle) : FHandle(aHandle) {
    while (flock(FHandle, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  TFileLineLock(const TFileLineLock&) = delete;
  TFileLineLock& operator=(const TFileLineLock&) = delete;
  ~TFileLineLock() { flock(FHandle, LOCK_UN); }

private:
  int FHandle;
};

} // namespace

// ---- TlynSocketLogFile ---------------------------------------------------------------------

void TlynSocketLogFile::Assign(const TPersistent* Source) {
  if (const auto* source = dynamic_cast<const TlynSocketLogFile*>(Source)) {
    FEnabled = source->FEnabled;
    FFileName = source->FFileName;
    return;
  }
  TPersistent::Assign(Source);
}

// ---- TIdAppendFileStream -------------------------------------------------------------------

TIdAppendFileStream::TIdAppendFileStream(const std::string& aFileName) : FFileName(aFileName) {
  FHandle = ::open(aFileName.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (FHandle >= 0) return;
  int error = errno;
  if (error == ENOENT) {
    FHandle = ::open(aFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (FHandle >= 0) return;
    error = errno;
    throw EFCreateError(
        Format("Cannot create file \"%s\". %s", aFileName.c_str(), ErrorText(error).c_str()));
  }
  throw EFOpenError(
      Format("Cannot open file \"%s\". %s", aFileName.c_str(), ErrorText(error).c_str()));
}

TIdAppendFileStream::~TIdAppendFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

void TIdAppendFileStream::Write(const std::string& aBytes) {
  TFileLineLock lock(FHandle);
  const char* data = aBytes.data();
  size_t left = aBytes.size();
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
  if (IsLoading() || IsDesigning()) {
    FActive.store(aValue);
    return;
  }
  if (aValue == FActive.load()) return;
  if (aValue)
    Open();
  else
    Close();
  FActive.store(aValue);
}

void TIdLogBase::Loaded() {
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
  return FormatDateTimeISO(NowDateTime());
}

// ---- TIdLogFile ----------------------------------------------------------------------------

TIdLogFile::TIdLogFile(TComponent* AOwner) : TIdLogBase(AOwner) {}

TIdLogFile::~TIdLogFile() {
  FFileStream.reset();
}

void TIdLogFile::SetFilename(const std::string& aValue) {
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
  try {
    WriteFormattedLineV(aFormat, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
}

void TIdLogFile::WriteFormattedLineV(const char* aFormat, va_list aArgs) {
  if (!Active()) SetActive(true);
  va_list copy;
  va_copy(copy, aArgs);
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
  if (FKeptOpen) Close();
}

std::string TlynIdLogFileBase::EscapeData(const std::string& aData) {
  size_t extra = 0;
  for (const char c : aData)
    if (c == '\r' || c == '\n' || c == '\\') ++extra;
  if (extra == 0) return aData;
  std::string result;
  result.reserve(aData.size() + extra);
  for (const char c : aData) {
    switch (c) {
    case '\r':
      result += "\\r";
      break;
    case '\n':
      result += "\\n";
      break;
    case '\\':
      result += "\\\\";
      break;
    default:
      result += c;
    }
  }
  return result;
}

void TlynIdLogFileBase::WriteLine(const std::string& aLine) {
  TlynLock lock(*FLock);
  TIdLogFile::WriteLine(aLine);
}

void TlynIdLogFileBase::LogSendString(const std::string& aText) {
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

template <class TWrite> void TlynIdLogFileBase::WriteWholeLine(TWrite aWrite) {
  TlynLock lock(*FLock);
  if (!FFileStream) {
    TIdLogFile::Open();
    FKeptOpen = FFileStream != nullptr;
  }
  try {
    aWrite();
  } catch (...) {
    // Opened again by the next line: a full disk or a vanished mount may have recovered.
    if (FKeptOpen) Close();
    throw;
  }
}

void TlynIdLogFileBase::LogSentLine(const std::string& aText) {
  WriteWholeLine([&] { LogSendString(aText); });
}

void TlynIdLogFileBase::LogReceivedLine(const std::string& aText) {
  WriteWholeLine([&] { LogRecvString(aText); });
}

} // namespace lyn
