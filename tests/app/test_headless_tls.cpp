// The built lynstun program with STUN over TLS, as an operator runs it: openssl s_client from
// Debian's openssl package against it, a pair that does not load stopping the start, the pair
// re-read on SIGHUP under load, and a flood of handshakes that UDP and TCP do not feel.
#include "headless_program.h"
#include "lynTLS_Server.h"
#include "lynTest_StreamClient.h"
#include "lynTest_TLSClient.h"
#include "lynTest_Wait.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace lyn::test::headless;
using lyn::test::TStreamClient;
using lyn::test::TTempDir;
using lyn::test::TTLSClient;
using lyn::test::TTLSClientOptions;

namespace {

// Three pairs made once: a, b (RSA) and ec.
const TTempDir& Pairs() {
  static const TTempDir dir;
  // The immediately invoked lambda behind a function-local static runs only on the first call, so
  // every test in the process shares the same three generated pairs and later calls just return
  // the directory.
  static const bool made = [] {
    for (const char* name : {"a", "b"})
      lyn::test::MakeTestCertificate(dir.Path(), name);
    lyn::test::MakeTestCertificate(dir.Path(), "ec", "ec");
    return true;
  }();
  (void)made;
  return dir;
}

// Loads the pair with the server library's own PEM reader, so the value compares directly with
// what the program prints after "#tls certificate"; when loading fails it returns the error text
// instead, which then shows in the failed expectation.
std::string Fingerprint(const std::string& aName) {
  std::string error;
  auto pair = lyn::TlynTLSCertificate::FromPEM(
      lyn::test::ReadFileText(Pairs().File(aName + ".crt")),
      lyn::test::ReadFileText(Pairs().File(aName + ".key")), error);
  return pair ? pair->Fingerprint() : error;
}

// The port of the "listening on tls" notice, or 0.
uint16_t TLSPort(Program& aProgram) {
  // Compiled once; its one group captures the decimal port the program writes to standard error
  // once the TLS socket, asked for port 0, is bound.
  static const std::regex re("listening on tls 127\\.0\\.0\\.1:([0-9]+)");
  std::smatch m;
  // WaitFor re-runs the search as the error output grows; m keeps the match of the last successful
  // search, and a notice that never comes yields 0, which each test asserts against.
  if (!aProgram.WaitFor([&] { return std::regex_search(aProgram.Err(), m, re); })) return 0;
  return static_cast<uint16_t>(std::stoi(m[1]));
}

// A loopback port nobody uses at the moment.
uint16_t FreePort() {
  // Binding to port 0 makes the kernel pick an unused loopback port; getsockname reads it back and
  // the socket is closed, so s_client can bind that number itself.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Status stays -1 when popen fails or when the command does not end with an exit of its own, such
// as one killed by a signal.
struct TRun {
  int Status = -1;
  std::string Output;
};

// Runs aCommand with sh, its standard output and error together.
TRun Shell(const std::string& aCommand) {
  TRun run;
  // Appending 2>&1 sends standard error through the same pipe, so Output holds both streams in the
  // order the command wrote them.
  if (FILE* pipe = popen((aCommand + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
      run.Output.append(buffer, n);
    const int status = pclose(pipe);
    // Only a normal exit yields a status; timeout ending a hung s_client gives a nonzero one,
    // which the table reads as not served.
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return run;
}

// Keeps the first size/2 bytes, rounded down: a 7-byte input gives 3. Half a ClientHello leaves
// the server waiting for the rest, so the handshake stays in progress.
std::vector<uint8_t> Half(const std::vector<uint8_t>& aBytes) {
  return {aBytes.begin(), aBytes.begin() + static_cast<std::ptrdiff_t>(aBytes.size() / 2)};
}

// A Binding request in a session and its answer's XOR-MAPPED-ADDRESS; "" without an answer.
std::string MappedInSession(TTLSClient& aClient, uint8_t aId) {
  if (!aClient.Send(StreamBinding(aId))) return "";
  // The fixed 20-byte STUN header comes first; its last byte, the end of the transaction id, must
  // equal aId, or the answer belongs to another request.
  std::vector<uint8_t> answer = aClient.Read(20);
  if (answer.size() != 20 || answer[19] != aId) return "";
  // Bytes 2 and 3 hold the attribute length, big-endian: 0x00 0x0C reads 12 more bytes, giving
  // MappedOf a 32-byte message.
  const std::vector<uint8_t> rest = aClient.Read(static_cast<size_t>(answer[2] << 8 | answer[3]));
  answer.insert(answer.end(), rest.begin(), rest.end());
  return MappedOf(answer);
}

} // namespace

// Each row runs s_client once; its exit status must match whether the server should serve those
// options, and its output must contain the row's text, which -brief prints for version and suite.
TEST(HeadlessTLS, OpensslSClientMeetsTheVersionsSuitesAndALPNItShould) {
  // TLS alone: --no-tcp leaves the TLS port on, and its connection limits apply to it.
  Program p({"--headless", "--port", "0", "--no-tcp", "--tls-port", "0", "--tls-cert",
             Pairs().File("a.crt"), "--tls-key", Pairs().File("a.key"), "--tcp-idle-timeout", "1",
             "--metrics", "127.0.0.1:0"});
  const uint16_t port = TLSPort(p);
  ASSERT_NE(port, 0) << p.Err();
  const uint16_t metrics = p.MetricsPort();
  EXPECT_FALSE(Contains(p.Err(), "listening on tcp")) << p.Err();
  EXPECT_TRUE(p.WaitFor([&] { return Contains(p.Out(), "#tls certificate " + Fingerprint("a")); }))
      << p.Out();

  // Standard input from /dev/null ends s_client right after the handshake instead of waiting for
  // typed data, and timeout 10 bounds a run that hangs.
  const std::string client =
      "timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
      " -brief </dev/null ";
  const struct {
    const char* Options;
    bool Served;
    const char* Says;
  } rows[] = {
      {"-tls1_3", true, "Protocol version: TLSv1.3"},
      {"-tls1_2", true, "Protocol version: TLSv1.2"},
      {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", true,
       "Ciphersuite: ECDHE-RSA-AES128-GCM-SHA256"},
      {"-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", true, "Ciphersuite: DHE-RSA-AES128-GCM-SHA256"},
      {"-alpn stun.nat-discovery", true, "CONNECTION ESTABLISHED"},
      {"-alpn h2,stun.nat-discovery", true, "CONNECTION ESTABLISHED"},
      {"-alpn h2", false, "no application protocol"},
      {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", false, "protocol version"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Options);
    const TRun run = Shell(client + row.Options);
    EXPECT_EQ(run.Status == 0, row.Served) << run.Output;
    EXPECT_TRUE(Contains(run.Output, row.Says)) << run.Output;
  }
  // Six rows are meant to be served, giving six finished handshakes; the refused h2-only row and
  // the TLS 1.1 row add one failure each under their reasons.
  EXPECT_EQ(Sample(metrics, "lynstun_tls_handshakes_total"), 6);
  const std::string page = HttpGet(metrics, "/metrics");
  EXPECT_TRUE(Contains(page, "lynstun_tls_handshake_failures_total{reason=\"alpn\"} 1")) << page;
  EXPECT_TRUE(Contains(page, "lynstun_tls_handshake_failures_total{reason=\"version\"} 1")) << page;

  // A Binding request written through s_client: the answer maps s_client's own address. The
  // idle timeout ends the session once it is answered.
  const TTempDir dir;
  // Written to a file so the raw bytes can be fed to s_client's standard input.
  std::vector<uint8_t> request = StreamBinding(7);
  std::ofstream(dir.File("request"), std::ios::binary)
      .write(reinterpret_cast<const char*>(request.data()),
             static_cast<std::streamsize>(request.size()));
  // A known source port, bound by s_client through -bind, lets the test name the exact address the
  // answer must map.
  const uint16_t from = FreePort();
  // -quiet keeps s_client's own messages off standard output and 2>/dev/null drops the rest, so
  // the answer file holds only bytes the server sent inside the session.
  Shell("(timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
        " -bind 127.0.0.1:" + std::to_string(from) + " -alpn stun.nat-discovery -quiet <" +
        dir.File("request") + " >" + dir.File("answer") + " 2>/dev/null)");
  const std::string answer = lyn::test::ReadFileText(dir.File("answer"));
  // At least a STUN header must have arrived before the mapped address can be read.
  ASSERT_GE(answer.size(), 20u);
  EXPECT_EQ(MappedOf(std::vector<uint8_t>(answer.begin(), answer.end())),
            "127.0.0.1:" + std::to_string(from));
}

// Each row runs with --check-config, and each row meant to fail runs again with --headless;
// failing runs must exit with 2, name the cause after "lynstun: " and print no listening notice,
// while a good row passes the check with 0.
TEST(HeadlessTLS, APairThatDoesNotLoadStopsTheStartWithStatus2) {
  const TTempDir dir;
  const std::string a = Pairs().File("a.crt"), aKey = Pairs().File("a.key");
  // good.conf gives the same pair the good command line gives; mismatched.conf pairs a's
  // certificate with b's key.
  std::ofstream(dir.File("good.conf"))
      << "port = 0\ntls-port = 0\ntls-cert = " << a << "\ntls-key = " << aKey << "\n";
  std::ofstream(dir.File("mismatched.conf"))
      << "tls-cert = " << a << "\ntls-key = " << Pairs().File("b.key") << "\n";
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    const char* Says; // empty: the configuration is good
  } rows[] = {
      {"a good pair", {"--tls-cert", a, "--tls-key", aKey}, ""},
      {"a good pair from the config file", {"--config", dir.File("good.conf")}, ""},
      {"a missing certificate",
       {"--tls-cert", dir.File("none.crt"), "--tls-key", aKey},
       "--tls-cert: cannot read"},
      {"a folder for the key",
       {"--tls-cert", a, "--tls-key", dir.Path()},
       "--tls-key: cannot read"},
      {"another pair's key",
       {"--tls-cert", a, "--tls-key", Pairs().File("b.key")},
       "does not belong to the certificate"},
      {"the config file's pair mismatched",
       {"--config", dir.File("mismatched.conf")},
       "does not belong to the certificate"},
      {"a certificate for the key", {"--tls-cert", a, "--tls-key", a}, "holds no unencrypted PEM"},
      {"a key for the certificate", {"--tls-cert", aKey, "--tls-key", aKey}, "holds no PEM"},
      {"a certificate without its key", {"--tls-cert", a}, "--tls-cert needs --tls-key"},
      {"a key without its certificate", {"--tls-key", aKey}, "--tls-key needs --tls-cert"},
      {"a TLS port without a pair", {"--tls-port", "5350"}, "--tls-port needs"},
      {"the TLS port on the binding's",
       {"--port", "5400", "--tls-port", "5400", "--tls-cert", a, "--tls-key", aKey},
       "is the port of a binding"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    // Running the same arguments in both modes shows that a pair failing the check also stops a
    // real start.
    for (bool check : {true, false}) {
      std::vector<std::string> args = row.Args;
      args.insert(args.begin(), check ? "--check-config" : "--headless");
      if (!check && *row.Says == 0) continue; // a good pair would start
      Program p(args);
      EXPECT_EQ(p.Wait(), *row.Says == 0 ? 0 : 2) << p.Err();
      if (*row.Says != 0) {
        EXPECT_TRUE(Contains(p.Err(), "lynstun: ")) << p.Err();
        EXPECT_TRUE(Contains(p.Err(), row.Says)) << p.Err();
        // No listening notice means the refusal came before any socket was reported open.
        EXPECT_FALSE(Contains(p.Err(), "listening")) << p.Err();
      }
    }
  }
}

TEST(HeadlessTLS, SighupTakesANewPairWhileAnswersGoOnAndKeepsItWhenTheNextIsBroken) {
  const TTempDir dir;
  const std::string cert = dir.File("cur.crt"), key = dir.File("cur.key");
  // The program reads cur.crt and cur.key at fixed paths; install overwrites their contents from
  // the generated pairs, so a SIGHUP re-reads whatever was installed last.
  auto install = [&](const std::string& aCert, const std::string& aKey) {
    std::filesystem::copy_file(Pairs().File(aCert + ".crt"), cert,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(Pairs().File(aKey + ".key"), key,
                               std::filesystem::copy_options::overwrite_existing);
  };
  install("a", "a");
  Program p({"--headless", "--port", "0", "--tls-port", "0", "--tls-cert", cert, "--tls-key", key});
  const uint16_t port = TLSPort(p);
  ASSERT_NE(port, 0) << p.Err();
  const uint16_t udpPort = p.ListeningPort();

  // The load: one session asking without a pause, and new sessions one after another.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, failed{0}, handshakes{0};
  // The thread keeps one session busy and, each round, opens a fresh connection whose answered
  // Binding counts as a handshake; a miss of either kind counts as failed.
  std::thread load([&] {
    TTLSClient session(port);
    // uint8_t wraps from 255 to 0; each answer is read before the next request goes out, so a
    // reused id is never confused with a waiting one.
    uint8_t id = 0;
    while (!stop) {
      const std::string expected = "127.0.0.1:" + std::to_string(session.LocalPort());
      (MappedInSession(session, ++id) == expected ? answered : failed)++;
      TTLSClient fresh(port);
      (fresh.Connected() && MappedInSession(fresh, id) != "" ? handshakes : failed)++;
    }
  });
  // Each call waits for more than 20 answers beyond those counted at its start, showing the
  // persistent session kept being answered across the step before it.
  auto progress = [&] {
    const int from = answered;
    return lyn::test::PollUntil([&] { return answered > from + 20; });
  };
  ASSERT_TRUE(progress());

  install("b", "b");
  p.Signal(SIGHUP);
  // The printed fingerprint marks the reload as done; a new connection must then present b's
  // certificate.
  ASSERT_TRUE(p.WaitFor([&] { return Contains(p.Out(), "#tls certificate " + Fingerprint("b")); }))
      << p.Out();
  EXPECT_EQ(TTLSClient(port).Fingerprint(), Fingerprint("b"));
  EXPECT_TRUE(progress());

  // A certificate with another pair's key makes the reload fail, and the program must go on
  // serving b.
  install("a", "b"); // a's certificate with b's key
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitFor([&] { return Contains(p.Out(), "#reload failed: --tls-key"); })) << p.Out();
  EXPECT_TRUE(Contains(p.Out(), "does not belong to the certificate")) << p.Out();
  EXPECT_EQ(TTLSClient(port).Fingerprint(), Fingerprint("b"));
  EXPECT_TRUE(progress());
  // The plain UDP binding still answers after the failed reload.
  EXPECT_TRUE(UdpAnswers(udpPort));

  stop = true;
  load.join();
  // No request in the persistent session and no fresh connection went unanswered through either
  // reload.
  EXPECT_EQ(failed, 0);
  EXPECT_GT(handshakes, 10);
}

TEST(HeadlessTLS, AFloodOfHandshakesMeetsItsLimitsWhileUDPAndTCPAnswer) {
  Program p({"--headless", "--port", "0", "--tls-port", "0", "--tls-cert", Pairs().File("ec.crt"),
             "--tls-key", Pairs().File("ec.key"), "--metrics", "127.0.0.1:0"});
  const uint16_t port = TLSPort(p);
  ASSERT_NE(port, 0) << p.Err();
  const uint16_t plain = p.ListeningPort();
  const uint16_t metrics = p.MetricsPort();
  // The half ClientHello keeps every flood connection waiting inside its handshake; the EC pair
  // serves this test instead of an RSA one.
  const std::vector<uint8_t> hello = Half(lyn::test::ClientHelloBytes());

  // 30 handshakes begun from one address (within its 32 connections): 16 stay in progress,
  // the rest are refused.
  std::vector<std::unique_ptr<TStreamClient>> flood;
  for (int i = 0; i < 30; ++i) {
    flood.push_back(std::make_unique<TStreamClient>(port));
    ASSERT_TRUE(flood.back()->Send(hello));
  }
  // Refusals are counted as the server works through the connections, so the test polls until all
  // 30 − 16 = 14 are in.
  ASSERT_TRUE(lyn::test::PollUntil([&] {
    return Sample(metrics, "lynstun_tls_handshake_failures_total{reason=\"limit\"}") == 14;
  })) << HttpGet(metrics, "/metrics");
  EXPECT_EQ(Sample(metrics, "lynstun_tls_handshakes_in_progress"), 16);
  // With 16 handshakes pending, the UDP binding and the plain TCP port of the same number still
  // answer.
  EXPECT_TRUE(UdpAnswers(plain));
  TStreamClient tcp(plain);
  ASSERT_TRUE(tcp.Send(StreamBinding(3)));
  EXPECT_EQ(MappedOf(StreamAnswer(tcp)), "127.0.0.1:" + std::to_string(tcp.LocalPort()));

  // The handshakes never finished end at the deadline (10 s), and TLS serves again.
  size_t closed = 0;
  // 12 seconds is past the 10-second deadline, so both the refused connections and the 16
  // timed-out ones have closed; all 30 must count.
  for (auto& client : flood)
    closed += client->ClosedByServer(12000) ? 1 : 0;
  EXPECT_EQ(closed, flood.size());
  // Bytes that are no TLS are refused at once.
  TStreamClient garbage(port);
  // An HTTP request line is no TLS record, so the server must close within the 1 second given.
  ASSERT_TRUE(garbage.Send(std::vector<uint8_t>{'G', 'E', 'T', ' ', '/', '\r', '\n', '\r', '\n'}));
  EXPECT_TRUE(garbage.ClosedByServer(1000));
  // The 16 timeouts are the handshakes that were in progress; the one protocol failure is the HTTP
  // bytes.
  EXPECT_EQ(Sample(metrics, "lynstun_tls_handshake_failures_total{reason=\"timeout\"}"), 16);
  EXPECT_EQ(Sample(metrics, "lynstun_tls_handshake_failures_total{reason=\"protocol\"}"), 1);
  TTLSClient client(port);
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(MappedInSession(client, 4), "127.0.0.1:" + std::to_string(client.LocalPort()));
  // Only this client remains: the flood and garbage connections are closed, and the plain TCP
  // client is not a TLS connection.
  EXPECT_EQ(Sample(metrics, "lynstun_tls_connections_open"), 1);
}
