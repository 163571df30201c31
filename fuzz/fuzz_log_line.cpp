// The traffic log's lines, written into a real file the way the UDP transport writes them: a
// peer with the log writer logs a received datagram and a sent one. The input gives the date and
// time the line carries (8 bytes, a TDateTime) and the data (the rest). Beyond "no crash":
// - each line in the file is exactly "Recv " / "Sent ", the date and time, ": ", the data with
//   CR, LF and backslash escaped and every other byte unchanged, and CR LF, with nothing lost,
//   cut or added; the escaped data reads back to the datagram and holds no line break;
// - for a date and time of the years 1..9999 the stamp has its fixed form and reads back to the
//   same millisecond;
// - the printf-style line replaces every line break of its text and ends in the one CR LF.
#include "lynBase_Helpers.h"
#include "lynBase_LogFile.h"
#include "lynUDP_Classes.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

using namespace lyn;

namespace {

void Check(bool aCondition) {
  if (!aCondition) std::abort();
}

// The writer with the date and time taken from the input.
class TFixedTimeLog : public TlynIdUDPLogFile {
public:
  std::string Stamp;

protected:
  std::string TimeStamp() const override { return Stamp; }
};

const std::string& LogFileName() {
  static const std::string name = [] {
    char path[] = "/tmp/lyn-fuzz-log-XXXXXX";
    const int fd = mkstemp(path);
    Check(fd >= 0);
    close(fd);
    return std::string(path);
  }();
  return name;
}

std::string ReadAndRemove(const std::string& aFileName) {
  std::ifstream in(aFileName, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::remove(aFileName.c_str());
  return content;
}

bool IsDigits(const std::string& aText, size_t aPos, size_t aCount) {
  for (size_t i = aPos; i < aPos + aCount; ++i)
    if (aText[i] < '0' || aText[i] > '9') return false;
  return true;
}

// "YYYY-MM-DD hh:mm:ss.zzz"
bool HasStampForm(const std::string& aStamp) {
  return aStamp.size() == 23 && IsDigits(aStamp, 0, 4) && aStamp[4] == '-' &&
         IsDigits(aStamp, 5, 2) && aStamp[7] == '-' && IsDigits(aStamp, 8, 2) &&
         aStamp[10] == ' ' && IsDigits(aStamp, 11, 2) && aStamp[13] == ':' &&
         IsDigits(aStamp, 14, 2) && aStamp[16] == ':' && IsDigits(aStamp, 17, 2) &&
         aStamp[19] == '.' && IsDigits(aStamp, 20, 3);
}

void CheckStamp(TDateTime aValue, const std::string& aStamp) {
  // Years 1..9999: TDateTime -693593 .. 2958465.99999999. The stamp rounds to the millisecond,
  // so the last half millisecond of 9999 already reads as the year 10000.
  if (!std::isfinite(aValue) || aValue < -693593.0 || aValue >= 2958466.0 ||
      std::llround(aValue * 86400000.0) >= 2958466LL * 86400000LL)
    return;
  Check(HasStampForm(aStamp));
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(aValue, y, mo, d, h, mi, s, ms);
  Check(mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h <= 23 && mi <= 59 && s <= 59 && ms <= 999);
  const TDateTime back = EncodeDateTime(y, mo, d, h, mi, s, ms);
  Check(std::fabs(back - aValue) * 86400000.0 <= 0.5 + 1e-6 * std::fabs(aValue) * 86400000.0);
}

// The reader's side of the escaping: \r, \n and \\ back to their bytes.
std::string Unescape(const std::string& aText) {
  std::string result;
  for (size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] != '\\') {
      result += aText[i];
      continue;
    }
    Check(i + 1 < aText.size());
    const char next = aText[++i];
    Check(next == 'r' || next == 'n' || next == '\\');
    result += next == 'r' ? '\r' : next == 'n' ? '\n' : '\\';
  }
  return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TDateTime when = 46000.5; // a day in 2025 when the input is too short to give one
  if (Size >= 8) std::memcpy(&when, Data, 8);
  const TlynBytes data(Data + (Size >= 8 ? 8 : Size), Data + Size);

  const std::string stamp = FormatDateTimeISO(when);
  CheckStamp(when, stamp);

  const std::string& fileName = LogFileName();
  std::remove(fileName.c_str());
  TFixedTimeLog log;
  log.Stamp = stamp;
  log.SetFilename(fileName);

  // The transport's path: a peer logs what it received and what it was asked to send.
  TlynUDPSocket peer;
  peer.SetLogFile(&log);
  peer.LogData(data);
  peer.WriteData(data);
  peer.SetLogFile(nullptr);

  const std::string raw(data.begin(), data.end());
  const std::string escaped = TlynIdLogFileBase::EscapeData(raw);
  Check(escaped.find('\r') == std::string::npos && escaped.find('\n') == std::string::npos);
  Check(Unescape(escaped) == raw);
  // A received datagram without bytes leaves no line; a sent one always does.
  std::string expected;
  if (!data.empty()) expected += "Recv " + stamp + ": " + escaped + "\r\n";
  expected += "Sent " + stamp + ": " + escaped + "\r\n";
  Check(ReadAndRemove(fileName) == expected);
  log.Close();

  // The printf-style line: the text up to its first NUL, line breaks shown as marks.
  log.SetLogTime(true);
  log.SetReplaceCRLF(true);
  log.WriteFormattedLine("%s", raw.c_str());
  log.SetActive(false);
  const std::string line = ReadAndRemove(fileName);
  const std::string prefix = stamp + " ";
  Check(line.size() >= prefix.size() + 2 && line.compare(0, prefix.size(), prefix) == 0);
  Check(line.compare(line.size() - 2, 2, "\r\n") == 0);
  const std::string body = line.substr(prefix.size(), line.size() - prefix.size() - 2);
  Check(body.find('\r') == std::string::npos && body.find('\n') == std::string::npos);
  Check(body == TIdLogBase::ReplaceLineBreaks(std::string(raw.c_str())));
  return 0;
}
