#include "lynBase_LogFile.h"

#include "lynTest_SmallTmpfs.h"
#include "lynTest_TempDir.h"
#include "lynTest_Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace lyn;

namespace {

const char* const cFixedStamp = "2025-12-08 11:35:02.123";

// A writer whose clock always reads the same moment, so whole lines can be compared.
class TFixedClockLog : public TlynIdUDPLogFile {
protected:
  std::string TimeStamp() const override { return cFixedStamp; }
};

class LogFileTest : public ::testing::Test {
protected:
  static std::string ReadFile(const std::string& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // The sequence the UDP peers run for one datagram.
  static void LogOneLine(TlynIdLogFileBase& aWriter, bool aReceived, const std::string& aText) {
    aWriter.EnterCS();
    try {
      aWriter.Open();
      try {
        if (aReceived)
          aWriter.LogRecvString(aText);
        else
          aWriter.LogSendString(aText);
      } catch (...) {
        aWriter.Close();
        throw;
      }
      aWriter.Close();
    } catch (...) {
      aWriter.LeaveCS();
      throw;
    }
    aWriter.LeaveCS();
  }

  static int OpenDescriptorCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
      while (readdir(dir))
        ++count;
      closedir(dir);
    }
    return count;
  }

  const lyn::test::TTempDir FTemp{"lynlog"};
  const std::string FDir = FTemp.Path();
  const std::string FPath = FTemp.File("traffic.log");
};

} // namespace

TEST_F(LogFileTest, DatagramWritersEscapeLineBreaksAndBackslash) {
  // CR, LF and backslash are escaped; a NUL and a byte above 127 stay as they are, and
  // ReplaceCRLF / LogTime do not touch the four datagram writers.
  const std::string data("A\r\nB\0\xff\\", 7);
  const std::string escaped("A\\r\\nB\0\xff\\\\", 10);
  struct Case {
    const char* producer;
    void (TlynIdLogFileBase::*write)(const std::string&);
    const char* direction;
  } cases[] = {
      {"LogRecvString", &TlynIdLogFileBase::LogRecvString, "Recv "},
      {"LogRecvDecodedString", &TlynIdLogFileBase::LogRecvDecodedString, "Recv "},
      {"LogSendString", &TlynIdLogFileBase::LogSendString, "Sent "},
      {"LogSendDecodedString", &TlynIdLogFileBase::LogSendDecodedString, "Sent "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.producer);
    unlink(FPath.c_str());
    TFixedClockLog writer;
    writer.SetFilename(FPath);
    writer.SetReplaceCRLF(true);
    writer.SetLogTime(false);
    writer.Open();
    (writer.*c.write)(data);
    (writer.*c.write)("");
    writer.Close();
    const std::string line = std::string(c.direction) + cFixedStamp + ": ";
    EXPECT_EQ(ReadFile(FPath), line + escaped + "\r\n" + line + "\r\n");
  }
}

TEST(LogDataEscape, OnlyLineBreaksAndBackslashChange) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a\r\nb", "a\\r\\nb"},
      {"\n\r", "\\n\\r"},
      // A backslash of the data cannot be mistaken for the start of an escape.
      {"\\n", "\\\\n"},
      {std::string("\0\x01\t\xff", 4), std::string("\0\x01\t\xff", 4)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TlynIdLogFileBase::EscapeData(c.in), c.out) << c.in;
}

TEST_F(LogFileTest, DatagramCannotForgeALine) {
  // A datagram that carries a line break and a line of the log's own shape.
  TFixedClockLog writer;
  writer.SetFilename(FPath);
  const std::string forged =
      std::string("x\r\nRecv ") + cFixedStamp + ": forged\r\nSent " + cFixedStamp + ": y";
  writer.LogReceivedLine(forged);
  writer.Close();
  const std::string content = ReadFile(FPath);
  ASSERT_GE(content.size(), 2u);
  EXPECT_EQ(content.find("\r\n"), content.size() - 2) << content;
  EXPECT_EQ(content.find('\n'), content.size() - 1) << content;
  EXPECT_EQ(content, std::string("Recv ") + cFixedStamp + ": " +
                         TlynIdLogFileBase::EscapeData(forged) + "\r\n");
}

TEST_F(LogFileTest, DatagramBytesThroughThePeerSequence) {
  TFixedClockLog writer;
  writer.SetFilename(FPath);
  const TlynBytes datagram{0x41, 0x0D, 0x0A, 0x42};
  LogOneLine(writer, true, std::string(datagram.begin(), datagram.end()));
  const std::string expected = std::string("Recv ") + cFixedStamp + ": A\\r\\nB\r\n";
  EXPECT_EQ(ReadFile(FPath), expected);
}

TEST_F(LogFileTest, LineWritersKeepTheFileOpenUntilReopenOrNewName) {
  TFixedClockLog writer;
  writer.SetFilename(FPath);
  const int before = OpenDescriptorCount();
  writer.LogReceivedLine("one");
  EXPECT_EQ(OpenDescriptorCount(), before + 1);
  writer.LogSentLine("two");
  EXPECT_EQ(OpenDescriptorCount(), before + 1);

  // Moved away, as log rotation does: lines go on into the moved file until Reopen.
  const std::string rotated = FPath + ".1";
  ASSERT_EQ(rename(FPath.c_str(), rotated.c_str()), 0);
  writer.LogReceivedLine("three");
  writer.Reopen();
  writer.LogReceivedLine("four");
  const std::string recv = std::string("Recv ") + cFixedStamp + ": ";
  const std::string sent = std::string("Sent ") + cFixedStamp + ": ";
  EXPECT_EQ(ReadFile(rotated), recv + "one\r\n" + sent + "two\r\n" + recv + "three\r\n");
  EXPECT_EQ(ReadFile(FPath), recv + "four\r\n");

  // A new name while the line writers keep the file open: the next line goes to the new file.
  const std::string other = FDir + "/other.log";
  EXPECT_NO_THROW(writer.SetFilename(other));
  writer.LogSentLine("five");
  EXPECT_EQ(ReadFile(other), sent + "five\r\n");
  EXPECT_EQ(ReadFile(FPath), recv + "four\r\n");
  EXPECT_EQ(OpenDescriptorCount(), before + 1);
  writer.Close();
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_F(LogFileTest, FailedLineOpensTheFileAgainNextTime) {
  // The name names a folder first, so the line cannot be written; once it names a file that can
  // be created, the next line goes there.
  TFixedClockLog writer;
  writer.SetFilename(FDir + "/missing/traffic.log");
  EXPECT_NO_THROW(writer.LogReceivedLine("lost"));
  EXPECT_EQ(writer.LinesDropped(), 1u);
  ASSERT_EQ(mkdir((FDir + "/missing").c_str(), 0755), 0);
  writer.LogReceivedLine("kept");
  EXPECT_EQ(ReadFile(FDir + "/missing/traffic.log"),
            std::string("Recv ") + cFixedStamp + ": kept\r\n");
  EXPECT_EQ(writer.LinesDropped(), 1u);
}

// A log that cannot take its lines costs the lines, never the caller: nothing is raised, every
// lost line is counted, and the losses are reported at most once a second with their number.
TEST_F(LogFileTest, LinesThatCannotBeWrittenAreCountedAndReportedOnceASecond) {
  lyn::test::TSmallTmpfs full(FDir + "/full", 64);
  struct TCase {
    const char* Name;
    std::string File;
    const char* Reason;
    bool Skip;
    const char* SkipReason;
  } cases[] = {
      {"/dev/full", "/dev/full", "No space left on device", access("/dev/full", W_OK) != 0,
       "no writable /dev/full"},
      {"full filesystem", FDir + "/full/traffic.log", "No space left on device", !full.Mounted(),
       "mounting a tmpfs needs root"},
      {"folder removed", FDir + "/gone/traffic.log", "No such file or directory", false, ""},
      {"file not writable", FDir + "/readonly.log", "Permission denied", geteuid() == 0,
       "root may write any file"},
  };
  { std::ofstream(FDir + "/readonly.log") << ""; }
  chmod((FDir + "/readonly.log").c_str(), 0444);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Skip) {
      std::printf("[ SKIPPED  ] %s: %s\n", c.Name, c.SkipReason);
      continue;
    }
    TFixedClockLog writer;
    std::vector<std::pair<std::string, uint64_t>> reports;
    writer.OnWriteFailure = [&](const std::string& aReason, uint64_t aLost) {
      reports.emplace_back(aReason, aLost);
    };
    writer.SetFilename(c.File);
    // A line of 1 kB: the 64 kB filesystem is full after some 60 of them.
    const std::string text(1000, 'x');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i)
      EXPECT_NO_THROW(writer.LogSentLine(text));
    const uint64_t lost = writer.LinesDropped();
    EXPECT_GT(lost, 100u);
    EXPECT_LE(lost, 200u);
    const auto took = std::chrono::steady_clock::now() - start;
    if (took < std::chrono::milliseconds(900)) {
      // The first loss is told at once, the rest of the second only counted.
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].second, 1u);
      EXPECT_NE(reports[0].first.find(c.Reason), std::string::npos) << reports[0].first;
      EXPECT_NE(reports[0].first.find(c.File), std::string::npos) << reports[0].first;
    }
    // A second later the next loss reports every line lost meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    writer.LogSentLine(text);
    ASSERT_GE(reports.size(), 2u);
    uint64_t reported = 0;
    for (const auto& r : reports)
      reported += r.second;
    EXPECT_EQ(reported, writer.LinesDropped());
    EXPECT_EQ(writer.LinesDropped(), lost + 1);
  }
}

TEST_F(LogFileTest, TimeStampIsLocalIsoWithMilliseconds) {
  TlynIdUDPLogFile writer;
  writer.SetFilename(FPath);
  LogOneLine(writer, false, "x");
  const std::regex line(R"(Sent \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}: x\r\n)");
  EXPECT_TRUE(std::regex_match(ReadFile(FPath), line)) << ReadFile(FPath);
}

TEST_F(LogFileTest, CreatesMissingFileWith0644AndAppendsToExistingOne) {
  const mode_t previous = umask(022);
  TFixedClockLog writer;
  writer.SetFilename(FPath);
  LogOneLine(writer, true, "one");
  umask(previous);
  struct stat info {};
  ASSERT_EQ(stat(FPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // Content already there (also from another program) is kept; this sequence closes the file after
  // each line, so one deleted meanwhile is simply created again.
  { std::ofstream(FPath, std::ios::app) << "other\n"; }
  LogOneLine(writer, false, "two");
  const std::string recv = std::string("Recv ") + cFixedStamp + ": one\r\n";
  const std::string sent = std::string("Sent ") + cFixedStamp + ": two\r\n";
  EXPECT_EQ(ReadFile(FPath), recv + "other\n" + sent);
  unlink(FPath.c_str());
  LogOneLine(writer, false, "two");
  EXPECT_EQ(ReadFile(FPath), sent);
}

TEST_F(LogFileTest, OpenFailureNamesFileAndReason) {
  struct Case {
    std::string file;
    bool create; // missing file that cannot be created, rather than one that cannot be opened
    const char* reason;
  } cases[] = {
      {FDir + "/missing/traffic.log", true, "No such file or directory"},
      {FDir, false, "Is a directory"},
      // Planted in the log's place, a link would make the server append to any file it may write.
      {FDir + "/link.log", false, "symbolic link"},
  };
  ASSERT_EQ(symlink((FDir + "/target").c_str(), (FDir + "/link.log").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TlynIdUDPLogFile writer;
    writer.SetFilename(c.file);
    try {
      writer.Open();
      FAIL() << "Open succeeded";
    } catch (const EFOpenError& E) {
      EXPECT_EQ(dynamic_cast<const EFCreateError*>(&E) != nullptr, c.create);
      EXPECT_NE(E.Message().find("\"" + c.file + "\""), std::string::npos) << E.Message();
      EXPECT_NE(E.Message().find(c.reason), std::string::npos) << E.Message();
    }
    // Still closed: writing does nothing and the name may change.
    EXPECT_NO_THROW(writer.LogRecvString("lost"));
    EXPECT_NO_THROW(writer.SetFilename(FPath));
  }
  EXPECT_NE(access(FPath.c_str(), F_OK), 0);
  EXPECT_NE(access((FDir + "/target").c_str(), F_OK), 0);
}

TEST_F(LogFileTest, FilenameCannotChangeWhileOpen) {
  TlynIdUDPLogFile writer;
  writer.SetFilename(FPath);
  writer.Open();
  try {
    writer.SetFilename(FPath + ".other");
    FAIL() << "name changed while open";
  } catch (const EIdException& E) {
    EXPECT_EQ(E.Message(), "Unable to set Filename while log file is open.");
  }
  EXPECT_EQ(writer.Filename(), FPath);
  writer.LogRecvString("still open");
  writer.Close();
  EXPECT_NO_THROW(writer.Close()); // closing twice is harmless
  writer.SetFilename(FPath + ".other");
  EXPECT_EQ(writer.Filename(), FPath + ".other");
  EXPECT_NE(ReadFile(FPath).find("still open"), std::string::npos);
}

TEST_F(LogFileTest, FilenameFromAnotherThreadWaitsForTheLine) {
  TlynIdUDPLogFile writer;
  writer.SetFilename(FPath);
  writer.EnterCS();
  writer.Open();
  std::atomic<bool> done{false};
  std::atomic<pid_t> setterId{0};
  std::thread setter([&] {
    setterId = lyn::test::ThreadId();
    writer.SetFilename(FPath + ".next");
    done = true;
  });
  ASSERT_TRUE(lyn::test::PollUntil([&] { return setterId.load() != 0; }));
  EXPECT_TRUE(lyn::test::WaitUntilAsleep(setterId)); // waiting for the writer's lock
  EXPECT_FALSE(done.load());
  writer.LogRecvString("line");
  writer.Close();
  writer.LeaveCS();
  setter.join();
  EXPECT_EQ(writer.Filename(), FPath + ".next");
}

TEST_F(LogFileTest, SecondOpenDoesNotLeakTheFirstFile) {
  TlynIdUDPLogFile writer;
  writer.SetFilename(FPath);
  const int before = OpenDescriptorCount();
  writer.Open();
  writer.Open();
  writer.Close();
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_F(LogFileTest, ConcurrentWritersProduceWholeLines) {
  // Two writers on one file (as the UDP server and a client could be) shared by several threads:
  // the writer's lock keeps threads apart, appending each line in one write keeps the two
  // writers apart.
  constexpr int cThreads = 6;
  constexpr int cLines = 150;
  TlynIdUDPLogFile first;
  TlynIdLogFileClient second;
  first.SetFilename(FPath);
  second.SetFilename(FPath);
  std::vector<std::thread> threads;
  for (int t = 0; t < cThreads; ++t) {
    threads.emplace_back([&, t] {
      TlynIdLogFileBase& writer = (t % 2 == 0) ? static_cast<TlynIdLogFileBase&>(first) : second;
      for (int i = 0; i < cLines; ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i) + "|";
        std::string text = tag;
        while (text.size() < 400)
          text += tag;
        // The transport's kept-open line writer mixed with explicit Open and Close.
        if (i % 3 == 0)
          writer.LogSentLine(text);
        else
          LogOneLine(writer, i % 2 == 0, text);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();

  const std::string content = ReadFile(FPath);
  const std::regex shape(
      R"((Recv|Sent) \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}: ((\d+-\d+\|)+))");
  std::set<std::string> seen;
  size_t start = 0;
  while (start < content.size()) {
    const size_t end = content.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "unterminated tail";
    const std::string line = content.substr(start, end - start);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    const std::string body = match[2];
    const std::string tag = body.substr(0, body.find('|') + 1);
    // One line's data is its own tag repeated, nothing of another line mixed in.
    for (size_t pos = 0; pos < body.size(); pos += tag.size())
      ASSERT_EQ(body.compare(pos, tag.size(), tag), 0) << line;
    EXPECT_TRUE(seen.insert(tag).second) << "line twice: " << tag;
    start = end + 2;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(cThreads * cLines));
}

TEST_F(LogFileTest, InterceptPathHonoursLogTimeAndReplaceCRLF) {
  TFixedClockLog writer;
  writer.SetFilename(FPath);
  writer.Receive({'x'}); // inactive: nothing
  writer.SetActive(true);
  writer.Connect();
  writer.Receive({'a', '\r', '\n', 'b', '\n', '\r'});
  writer.SetLogTime(false);
  writer.SetReplaceCRLF(false);
  writer.Send({'c', '\r', '\n'});
  writer.Disconnect();
  writer.SetActive(false);
  writer.Send({'y'});
  EXPECT_EQ(ReadFile(FPath), std::string("Stat Connected.\r\n") + "Recv " + cFixedStamp +
                                 ": a<EOL>b<LF><CR>\r\n" + "Sent : c\r\n\r\n" +
                                 "Stat Disconnected.\r\n");
}

TEST_F(LogFileTest, FormattedLineOpensTheLog) {
  TFixedClockLog writer;
  writer.SetFilename(FPath);
  writer.WriteFormattedLine("n=%d %s", 5, "a\r\nb");
  EXPECT_TRUE(writer.Active());
  writer.SetLogTime(false);
  writer.WriteFormattedLine("%s", "plain");
  writer.SetActive(false);
  EXPECT_EQ(ReadFile(FPath), std::string(cFixedStamp) + " n=5 a<EOL>b\r\nplain\r\n");
}

TEST_F(LogFileTest, ActiveWhileLoadingIsAppliedWhenLoaded) {
  TlynIdUDPLogFile writer;
  writer.SetFilename(FPath);
  writer.BeginLoading();
  writer.SetActive(true);
  EXPECT_NE(access(FPath.c_str(), F_OK), 0) << "opened while loading";
  writer.Loaded();
  EXPECT_TRUE(writer.Active());
  EXPECT_EQ(access(FPath.c_str(), F_OK), 0);

  // A failing Open leaves Active false.
  TlynIdUDPLogFile broken;
  broken.SetFilename(FDir + "/missing/x.log");
  EXPECT_THROW(broken.SetActive(true), EFCreateError);
  EXPECT_FALSE(broken.Active());
}

TEST(LogLineBreaks, ReplacedPairsFirstThenSingles) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\r\nb", "a<EOL>b"}, {"\n\r", "<LF><CR>"}, {"\r\r\n\n", "<CR><EOL><LF>"}, {"", ""}};
  for (const Case& c : cases)
    EXPECT_EQ(TIdLogBase::ReplaceLineBreaks(c.in), c.out) << c.in;
}
