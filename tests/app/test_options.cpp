// The command line of lynstun: what each option turns into, and the refusals with their texts.
#include "lynHeadlessOptions.h"

#include "lynBase_Runtime.h"
#include "lynTest_TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace lyn;

namespace {

// One case that must parse: Args are passed as they would follow the program name, and Check runs
// its own expectations on the result, so each case can look at different fields.
struct TOkCase {
  const char* Name;
  std::vector<std::string> Args;
  std::function<void(const TlynHeadlessOptions&)> Check;
};

// One case that must be refused; the loop compares the whole message when Exact is true and
// searches for Error as a substring otherwise, so messages that embed temporary paths can still be
// matched by their stable part.
struct TErrorCase {
  const char* Name;
  std::vector<std::string> Args;
  std::string Error; // expected message, or a part of it when Exact is false
  bool Exact;
};

using UsersFile = lyn::test::TTempFile;

} // namespace

// Parsing no arguments must succeed and give the defaults; each check reads the parsed options, so
// a changed default fails under its own field name.
TEST(HeadlessOptions, DefaultsAreTheWindowsValues) {
  auto r = ParseHeadlessOptions({});
  // ASSERT leaves the test on failure, because the options of a refused parse are not worth
  // checking; the streamed Error shows why parsing failed.
  ASSERT_TRUE(r.Ok) << r.Error;
  const TlynHeadlessOptions& o = r.Options;
  EXPECT_EQ(o.Bindings(), (std::vector<TlynHeadlessBinding>{{"127.0.0.1", 3478, false}}));
  EXPECT_FALSE(o.Headless);
  EXPECT_FALSE(o.LongTerm);
  EXPECT_EQ(o.Realm, "Velmora");
  EXPECT_EQ(o.StaleNonce, 600);
  EXPECT_FALSE(o.Fingerprint);
  // Of the answer switches checked here, only Software starts true, which is why the command line
  // offers --no-software rather than a switch to turn it on.
  EXPECT_TRUE(o.Software);
  EXPECT_FALSE(o.MinimalAnswers);
  EXPECT_FALSE(o.Alternate);
  EXPECT_TRUE(o.LogFile.empty());
  // One listener on a host of two CPUs or fewer, one per CPU above.
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // With 8 CPUs online the expected count is 8; with 2 or 1 it is 1. sysconf returns -1 when it
  // cannot tell, which also gives 1.
  EXPECT_EQ(o.Threads, cpus <= 2 ? 1 : cpus);
  // ServerOptionsGiven records only options the user typed, so defaults leave it empty.
  EXPECT_TRUE(o.ServerOptionsGiven.empty());
}

TEST(HeadlessOptions, AcceptedValues) {
  // The users file mixes comment lines, an indented comment, blank and space-only lines and a CRLF
  // ending; only ann and bob may come out of it, and bob's password keeps its colons because the
  // name ends at the first one.
  UsersFile file("# operators\n\nann:pw1\r\n  # indented comment\nbob:a:b:c\n   \n");
  // Blanks around each secret are dropped and a # inside a line is kept, so the expected secrets
  // are new#1 then old, in file order.
  UsersFile secrets("# newest first\n new#1 \n\nold\n");
  const TOkCase cases[] = {
      {"host and port",
       {"--headless", "--host", "10.0.0.1", "--port", "4000"},
       [](const TlynHeadlessOptions& o) {
         EXPECT_TRUE(o.Headless);
         // --host and --port together still make a single binding; ServerOptionsGiven lists them
         // in the order typed, and --headless is not among them.
         EXPECT_EQ(o.Bindings(), (std::vector<TlynHeadlessBinding>{{"10.0.0.1", 4000, false}}));
         EXPECT_EQ(o.ServerOptionsGiven, (std::vector<std::string>{"--host", "--port"}));
       }},
      {"value after =",
       {"--port=0", "--host=::1"},
       [](const TlynHeadlessOptions& o) {
         // The value may follow an equals sign instead of coming as the next argument; port 0 is
         // accepted here, and the third field is true for the IPv6 address ::1.
         EXPECT_EQ(o.Bindings(), (std::vector<TlynHeadlessBinding>{{"::1", 0, true}}));
       }},
      {"port with sign and spaces",
       {"--port", " +3479 "},
       [](const TlynHeadlessOptions& o) { EXPECT_EQ(o.Port, 3479); }},
      {"bindings",
       {"--bind", "127.0.0.2:5000", "--bind", "[::1]:5001"},
       [](const TlynHeadlessOptions& o) {
         // Each --bind adds one listener in the order given; an IPv6 address is written in
         // brackets before its port, and the stored host has the brackets stripped.
         EXPECT_EQ(o.Bindings(), (std::vector<TlynHeadlessBinding>{{"127.0.0.2", 5000, false},
                                                                   {"::1", 5001, true}}));
       }},
      {"long-term with users from both sources",
       {"--long-term", "--user", "carl:x:y", "--users", file.Path()},
       [](const TlynHeadlessOptions& o) {
         EXPECT_TRUE(o.LongTerm);
         // --user and --users feed one map keyed by name; the file's ann and bob join carl from
         // the command line, and a password is everything after the first colon, so x:y and a:b:c
         // stay whole.
         EXPECT_EQ(o.Users, (std::map<std::string, std::string>{
                                {"ann", "pw1"}, {"bob", "a:b:c"}, {"carl", "x:y"}}));
       }},
      {"realm, nonce lifetime, answer contents",
       {"--realm", "Lab", "--stale-nonce", "30", "--fingerprint", "--no-software"},
       [](const TlynHeadlessOptions& o) {
         EXPECT_EQ(o.Realm, "Lab");
         EXPECT_EQ(o.StaleNonce, 30);
         EXPECT_TRUE(o.Fingerprint);
         EXPECT_FALSE(o.Software);
       }},
      {"minimal answers",
       {"--minimal-answers"},
       [](const TlynHeadlessOptions& o) {
         EXPECT_TRUE(o.MinimalAnswers);
         // --minimal-answers counts as a server option and is therefore recorded in
         // ServerOptionsGiven.
         EXPECT_EQ(o.ServerOptionsGiven, (std::vector<std::string>{"--minimal-answers"}));
       }},
      {"alternate IPv4 without domain",
       {"--alternate", "192.0.2.1:3479"},
       [](const TlynHeadlessOptions& o) {
         EXPECT_TRUE(o.Alternate);
         // --alternate takes IP:PORT with an optional third part; without it AlternateDomain stays
         // empty, and an IPv4 address leaves AlternateIPv6 false.
         EXPECT_EQ(o.AlternateIP, "192.0.2.1");
         EXPECT_EQ(o.AlternatePort, 3479);
         EXPECT_FALSE(o.AlternateIPv6);
         EXPECT_EQ(o.AlternateDomain, "");
       }},
      {"alternate IPv6 with domain",
       {"--alternate", "[2001:db8::1]:3478:stun.example.org"},
       [](const TlynHeadlessOptions& o) {
         // The bracketed form lets the colons inside the IPv6 address be told apart from the
         // separators before the port and the domain.
         EXPECT_EQ(o.AlternateIP, "2001:db8::1");
         EXPECT_TRUE(o.AlternateIPv6);
         EXPECT_EQ(o.AlternateDomain, "stun.example.org");
       }},
      {"listener threads, both bounds",
       {"--threads", "1"},
       [](const TlynHeadlessOptions& o) {
         // 1 and 1024 are the ends of the accepted range; the refusals below show 0 and 1025
         // turned away.
         EXPECT_EQ(o.Threads, 1);
         EXPECT_EQ(o.ServerOptionsGiven, (std::vector<std::string>{"--threads"}));
       }},
      {"listener threads, largest",
       {"--threads=1024"},
       [](const TlynHeadlessOptions& o) { EXPECT_EQ(o.Threads, 1024); }},
      {"auth secrets from both sources, nonce secrets",
       {"--long-term", "--auth-secret", "s1", "--auth-secret-file", secrets.Path(),
        "--nonce-secret-file", secrets.Path()},
       [](const TlynHeadlessOptions& o) {
         EXPECT_TRUE(o.LongTerm);
         // Secrets given with --auth-secret come first, then the file's lines in file order; the
         // same file read by --nonce-secret-file yields the same two lines.
         EXPECT_EQ(o.AuthSecrets, (std::vector<std::string>{"s1", "new#1", "old"}));
         EXPECT_EQ(o.NonceSecrets, (std::vector<std::string>{"new#1", "old"}));
       }},
      {"NAT behaviour discovery listens on the four combinations",
       {"--host", "192.0.2.1", "--port", "3478", "--other-host", "192.0.2.2", "--other-port",
        "3479", "--advertise", "203.0.113.1,203.0.113.2"},
       [](const TlynHeadlessOptions& o) {
         EXPECT_TRUE(o.NATDiscovery());
         EXPECT_EQ(o.Bindings(), (std::vector<TlynHeadlessBinding>{{"192.0.2.1", 3478, false},
                                                                   {"192.0.2.1", 3479, false},
                                                                   {"192.0.2.2", 3478, false},
                                                                   {"192.0.2.2", 3479, false}}));
         // The comma-separated --advertise value is split in two: the first address goes with the
         // primary host, the second with the other host.
         EXPECT_EQ(o.Advertise, "203.0.113.1");
         EXPECT_EQ(o.AdvertiseOther, "203.0.113.2");
       }},
      {"NAT behaviour discovery on IPv6, one advertised address",
       {"--host", "2001:db8::1", "--other-host", "[2001:db8::2]", "--other-port", "3479",
        "--advertise", "2001:db8::99"},
       [](const TlynHeadlessOptions& o) {
         // --port is not given, so the default port pairs with 3479 to make four listeners; the
         // other host loses its brackets, and with one advertised address AdvertiseOther stays
         // empty.
         EXPECT_EQ(o.Bindings().size(), 4u);
         EXPECT_EQ(o.OtherHost, "2001:db8::2");
         EXPECT_EQ(o.Advertise, "2001:db8::99");
         EXPECT_EQ(o.AdvertiseOther, "");
       }},
      {"log file, help, version",
       {"--log-file", "/tmp/x.log", "--help", "--version"},
       [](const TlynHeadlessOptions& o) {
         // --help and --version are plain flags that may appear together and beside other options;
         // parsing records both and still fills in the rest.
         EXPECT_EQ(o.LogFile, "/tmp/x.log");
         EXPECT_TRUE(o.Help);
         EXPECT_TRUE(o.Version);
       }},
  };
  // Each case parses on its own; SCOPED_TRACE adds the case name to any failure so the table row
  // can be found.
  for (const TOkCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = ParseHeadlessOptions(c.Args);
    ASSERT_TRUE(r.Ok) << r.Error;
    c.Check(r.Options);
  }
}

TEST(HeadlessOptions, RefusedValues) {
  UsersFile bad("ann:pw\nbroken line\n");
  // The same name on two lines is refused rather than letting the later password win.
  UsersFile twice("ann:pw\nann:other\n");
  // Only a comment and a blank line, so the file yields no secret at all.
  UsersFile comments("# nothing but a comment\n\n");
  const TErrorCase cases[] = {
      {"port not a number", {"--port", "abc"}, "'abc' is not a valid integer value", true},
      {"port with trailing text", {"--port", "34x"}, "'34x' is not a valid integer value", true},
      {"port out of range", {"--port", "70000"}, "'70000' is not a valid port number", false},
      {"negative port", {"--port", "-1"}, "'-1' is not a valid port number", false},
      {"bind port not a number",
       {"--bind", "127.0.0.1:abc"},
       "'abc' is not a valid integer value",
       true},
      {"bind without port", {"--bind", "127.0.0.1"}, "is not of the form IP:PORT", false},
      {"bind IPv6 without brackets", {"--bind", "::1:3478"}, "in brackets", false},
      {"bind name instead of address",
       {"--bind", "localhost:3478"},
       "'localhost' is not an IPv4 or IPv6 address",
       false},
      {"host not an address", {"--host", "300.1.1.1"}, "is not an IPv4 or IPv6 address", false},
      {"long-term without users", {"--long-term"}, "--long-term needs at least one user", false},
      {"users without long-term",
       {"--user", "ann:pw"},
       "users (--user, --users) take effect only with --long-term",
       false},
      {"auth secret without long-term",
       {"--auth-secret", "s1"},
       "auth secrets (--auth-secret, --auth-secret-file) take effect only with --long-term",
       false},
      {"empty auth secret",
       {"--auth-secret="},
       "--auth-secret: the secret must not be empty",
       true},
      {"auth secret file without secrets",
       {"--auth-secret-file", comments.Path()},
       "--auth-secret-file: '" + comments.Path() + "' holds no secret",
       true},
      {"nonce secret file missing",
       {"--nonce-secret-file", "/nonexistent/nonce"},
       "--nonce-secret-file: cannot read '/nonexistent/nonce'",
       false},
      {"user without password", {"--user", "ann:", "--long-term"}, "NAME:PASSWORD", false},
      {"user without name", {"--user", ":pw"}, "NAME:PASSWORD", false},
      {"user given twice", {"--user", "ann:a", "--user", "ann:b"}, "more than once", false},
      {"users file line",
       {"--users", bad.Path()},
       bad.Path() + ":2: expected NAME:PASSWORD",
       false},
      {"users file twice", {"--users", twice.Path()}, "user 'ann' is given more than once", false},
      {"users file missing",
       {"--users", "/nonexistent/users"},
       "cannot read '/nonexistent/users'",
       false},
      {"stale nonce zero", {"--stale-nonce", "0"}, "--stale-nonce: '0'", false},
      {"stale nonce too large", {"--stale-nonce", "99999999"}, "--stale-nonce", false},
      {"empty realm", {"--realm="}, "--realm", false},
      {"no listener threads",
       {"--threads", "0"},
       "--threads: '0' is not a whole number from 1 to 1024",
       true},
      {"too many listener threads", {"--threads", "1025"}, "--threads: '1025'", false},
      {"listener threads not a number", {"--threads", "all"}, "--threads: 'all'", false},
      {"alternate port zero", {"--alternate", "192.0.2.1:0"}, "must not be 0", false},
      {"alternate empty domain", {"--alternate", "192.0.2.1:3478:"}, "domain", false},
      {"other host without other port", {"--other-host", "127.0.0.2"}, "needs --other-port", false},
      {"other port without other host", {"--other-port", "3479"}, "needs --other-host", false},
      {"other host equals host",
       {"--host", "127.0.0.1", "--other-host", "127.0.0.1", "--other-port", "3479"},
       "--other-host: '127.0.0.1' is the same address as --host",
       true},
      {"other host equals host in another spelling",
       {"--host", "::1", "--other-host", "0:0:0:0:0:0:0:1", "--other-port", "3479"},
       "is the same address as --host",
       false},
      {"other port equals port",
       {"--other-host", "127.0.0.2", "--other-port", "3478"},
       "--other-port: 3478 is the same port as --port",
       true},
      {"hosts of different families",
       {"--other-host", "::1", "--other-port", "3479"},
       "of another family than --host",
       false},
      {"discovery with bind",
       {"--bind", "127.0.0.1:5000", "--other-host", "127.0.0.2", "--other-port", "3479"},
       "do not go with --bind",
       false},
      {"discovery on a wildcard address",
       {"--host", "0.0.0.0", "--other-host", "127.0.0.2", "--other-port", "3479"},
       "wildcard",
       false},
      {"discovery on port 0",
       {"--port", "0", "--other-host", "127.0.0.2", "--other-port", "3479"},
       "must not be 0",
       false},
      {"advertise without discovery", {"--advertise", "203.0.113.1"}, "--advertise needs", false},
      {"advertise not an address",
       {"--other-host", "127.0.0.2", "--other-port", "3479", "--advertise", "1.2.3.4,x"},
       "--advertise: 'x' is not an IPv4 or IPv6 address",
       true},
      {"advertise of another family",
       {"--other-host", "127.0.0.2", "--other-port", "3479", "--advertise", "2001:db8::1"},
       "another family",
       false},
      // Options that contradict each other: none is silently ignored.
      {"host beside bind",
       {"--host", "10.0.0.1", "--bind", "127.0.0.2:5000"},
       "--host sets the single binding, which --bind replaces",
       false},
      {"port beside bind", {"--bind", "127.0.0.2:5000", "--port", "3478"}, "--port sets", false},
      {"advertise the same address twice",
       {"--other-host", "127.0.0.2", "--other-port", "3479", "--advertise",
        "203.0.113.1,203.0.113.1"},
       "--advertise: '203.0.113.1' is the same address as the first",
       false},
      {"minimal answers with discovery",
       {"--other-host", "127.0.0.2", "--other-port", "3479", "--minimal-answers"},
       "--minimal-answers leaves out OTHER-ADDRESS",
       false},
      // Files are capped, so a device that never ends is refused instead of read.
      {"nonce secret from an endless device",
       {"--nonce-secret-file", "/dev/urandom"},
       "--nonce-secret-file: '/dev/urandom' is larger than 1 MB",
       true},
      {"users from an endless device",
       {"--long-term", "--users", "/dev/zero"},
       "--users: '/dev/zero' is larger than 1 MB",
       true},
      {"config from an endless device",
       {"--config", "/dev/zero"},
       "--config: '/dev/zero' is larger than 1 MB",
       true},
      {"missing value", {"--port"}, "--port needs a value", false},
      {"flag with value", {"--fingerprint=yes"}, "--fingerprint takes no value", true},
      {"unknown option", {"--colour"}, "unknown option '--colour'", false},
      {"stray argument", {"3478"}, "unexpected argument '3478'", false},
  };
  for (const TErrorCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = ParseHeadlessOptions(c.Args);
    // Every case must fail; if one parses, the test stops so the message check is not run against
    // an empty Error.
    ASSERT_FALSE(r.Ok);
    // Exact rows pin the whole message; the others only require their text somewhere in it, such
    // as the part after a temporary path.
    if (c.Exact)
      EXPECT_EQ(r.Error, c.Error);
    else
      EXPECT_NE(r.Error.find(c.Error), std::string::npos) << r.Error;
  }
}

// StrToPort accepts 0 through 65535 and throws EConvertError otherwise; its message for
// non-numeric text is, word for word, the one the --port abc refusal above expects.
TEST(HeadlessOptions, PortBoxRule) {
  EXPECT_EQ(StrToPort("0"), 0);
  EXPECT_EQ(StrToPort("65535"), 65535);
  // try/catch instead of EXPECT_THROW, so the message can be compared as well as the type; FAIL
  // runs only when no exception was thrown.
  try {
    StrToPort("abc");
    FAIL() << "no error";
  } catch (const EConvertError& E) {
    EXPECT_EQ(E.Message(), "'abc' is not a valid integer value");
  }
  // An empty string and a number too large even for a 32-bit int must both throw.
  EXPECT_THROW(StrToPort(""), EConvertError);
  EXPECT_THROW(StrToPort("99999999999"), EConvertError);
}

// Each option must appear in the usage text indented by two spaces and followed by a space, so
// --user is not counted just because --users contains it, nor --auth-secret because of
// --auth-secret-file.
TEST(HeadlessOptions, HelpDescribesEveryOption) {
  const std::string usage = HeadlessUsage();
  for (const char* name : {"--headless",
                           "--host",
                           "--port",
                           "--bind",
                           "--long-term",
                           "--user",
                           "--users",
                           "--auth-secret",
                           "--auth-secret-file",
                           "--nonce-secret-file",
                           "--config",
                           "--realm",
                           "--stale-nonce",
                           "--fingerprint",
                           "--no-software",
                           "--minimal-answers",
                           "--alternate",
                           "--log-file",
                           "--threads",
                           "--version",
                           "--help"})
    EXPECT_NE(usage.find(std::string("  ") + name + " "), std::string::npos) << name;
}

TEST(HeadlessOptions, ConfigFile) {
  UsersFile users("ann:pw\n");
  // The config file uses option names without dashes, either as a bare switch or as name = value
  // with optional spaces; the trailing # comment after 40 is dropped, and blank and comment lines
  // are skipped.
  UsersFile config("# a public server\n"
                   "headless\n"
                   "  stale-nonce = 40   # the usual one is too long here\n"
                   "bind=127.0.0.2:5000\n"
                   "bind = [::1]:5001\n"
                   "long-term\n"
                   "auth-secret = s#cret\n"
                   "users = " +
                   users.Path() +
                   "\n"
                   "realm = Lab\n"
                   "\n"
                   "fingerprint\n");
  // Same shape as TOkCase, kept local to this test.
  struct TConfigCase {
    const char* Name;
    std::vector<std::string> Args;
    std::function<void(const TlynHeadlessOptions&)> Check;
  };
  const TConfigCase cases[] = {
      {"file alone",
       {"--config", config.Path()},
       [](const TlynHeadlessOptions& o) {
         EXPECT_TRUE(o.Headless);
         EXPECT_EQ(o.StaleNonce, 40);
         // Two bind lines in the file add up to two listeners, as repeated --bind does on the
         // command line.
         EXPECT_EQ(o.Bindings(), (std::vector<TlynHeadlessBinding>{{"127.0.0.2", 5000, false},
                                                                   {"::1", 5001, true}}));
         EXPECT_TRUE(o.LongTerm);
         // "#" inside a value is no comment.
         EXPECT_EQ(o.AuthSecrets, std::vector<std::string>{"s#cret"});
         EXPECT_EQ(o.Users, (std::map<std::string, std::string>{{"ann", "pw"}}));
         EXPECT_EQ(o.Realm, "Lab");
         EXPECT_TRUE(o.Fingerprint);
       }},
      {"command line wins, repeatable options as a whole",
       {"--realm", "Other", "--config=" + config.Path(), "--bind", "127.0.0.3:6000"},
       [](const TlynHeadlessOptions& o) {
         // --realm typed before --config still beats the file's realm, so precedence does not hang
         // on argument order; --bind on the command line replaces the file's whole bind list
         // instead of adding to it, while stale-nonce, not typed here, comes from the file.
         EXPECT_EQ(o.Realm, "Other");
         EXPECT_EQ(o.Bindings(), (std::vector<TlynHeadlessBinding>{{"127.0.0.3", 6000, false}}));
         EXPECT_EQ(o.StaleNonce, 40);
       }},
  };
  for (const TConfigCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = ParseHeadlessOptions(c.Args);
    ASSERT_TRUE(r.Ok) << r.Error;
    c.Check(r.Options);
  }
}

TEST(HeadlessOptions, ConfigFileRefusals) {
  // Each file's fault is on its line 2, after a good line; the message names file and line.
  const struct {
    const char* Name;
    const char* Line;
    const char* Error;
  } cases[] = {
      {"unknown name", "colour = red", "unknown option 'colour'"},
      {"bad value", "port = 70000", "'70000' is not a valid port number"},
      {"value missing", "port", "port needs a value"},
      {"empty value", "realm =", "--realm: the realm must not be empty"},
      {"switch with value", "fingerprint = yes", "fingerprint takes no value"},
      {"dashes", "--port = 1", "expected 'name = value'"},
      {"no name", "= 1", "expected 'name = value'"},
      {"nested config", "config = other.conf", "config is not allowed in a config file"},
      {"bad users file", "users = /nonexistent/users", "cannot read '/nonexistent/users'"},
      // A second value would win silently; lists may take more than one.
      {"key repeated", "headless", "headless is given more than once (first at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    UsersFile config(std::string("headless\n") + c.Line + "\n");
    auto r = ParseHeadlessOptions({"--config", config.Path()});
    ASSERT_FALSE(r.Ok);
    // rfind at position 0 is a starts-with test: the message must begin with the file path, then
    // :2: and a space, before the error text.
    EXPECT_EQ(r.Error.rfind(config.Path() + ":2: ", 0), 0u) << r.Error;
    EXPECT_NE(r.Error.find(c.Error), std::string::npos) << r.Error;
  }

  // Repeating a list option such as bind is accepted in a file, while repeating a single-valued
  // key like headless is refused above.
  UsersFile lists("bind = 127.0.0.2:5000\nbind = 127.0.0.3:5000\n");
  EXPECT_TRUE(ParseHeadlessOptions({"--config", lists.Path()}).Ok);

  auto missing = ParseHeadlessOptions({"--config", "/nonexistent/lynstun.conf"});
  EXPECT_FALSE(missing.Ok);
  // An unreadable config path is reported under --config, and the message must start with that
  // prefix rather than a path and line number.
  EXPECT_EQ(missing.Error.rfind("--config: cannot read '/nonexistent/lynstun.conf'", 0), 0u)
      << missing.Error;
  UsersFile config("port = 1\n");
  // The same readable file given twice is still refused, so a second --config never quietly
  // overrides the first.
  auto twice = ParseHeadlessOptions({"--config", config.Path(), "--config", config.Path()});
  // This message is compared whole and carries no file or line prefix.
  EXPECT_EQ(twice.Error, "--config is given more than once");
}

// Every file the program reads may start with a UTF-8 byte order mark, as editors on some systems
// write one; the users file trims blanks around its entries as the other files do.
TEST(HeadlessOptions, FilesMayStartWithAByteOrderMarkAndUsersAreTrimmed) {
  // Each file below starts with this prefix; the parse must succeed and every value must match as
  // if the prefix were absent, so the first user is plain ann.
  const std::string bom = "\xEF\xBB\xBF";
  // Besides the prefix, the users file has a CRLF ending and blanks around bob:two, which must
  // come out as bob and two.
  UsersFile users(bom + "ann:pw\r\n  bob:two  \n");
  UsersFile secrets(bom + "s3cret\n");
  // The config file names the users and secrets files, so one parse reads all three files that
  // begin with the prefix.
  UsersFile config(bom + "long-term\nusers = " + users.Path() + "\nauth-secret-file = " +
                   secrets.Path() + "\nnonce-secret-file = " + secrets.Path() + "\n");
  auto r = ParseHeadlessOptions({"--config", config.Path()});
  ASSERT_TRUE(r.Ok) << r.Error;
  EXPECT_TRUE(r.Options.LongTerm);
  EXPECT_EQ(r.Options.Users, (std::map<std::string, std::string>{{"ann", "pw"}, {"bob", "two"}}));
  EXPECT_EQ(r.Options.AuthSecrets, std::vector<std::string>{"s3cret"});
  EXPECT_EQ(r.Options.NonceSecrets, std::vector<std::string>{"s3cret"});
}

// A reload puts users and secrets in force; what else differs is named, so the operator knows
// it waits for a restart.
TEST(HeadlessOptions, ChangesAReloadDoesNotApplyAreNamed) {
  // running and same parse identical arguments, so NotReloadedChanges must return an empty list
  // for them.
  auto running = ParseHeadlessOptions({"--port", "3478", "--realm", "Lab", "--log-file", "/tmp/a"});
  ASSERT_TRUE(running.Ok) << running.Error;
  auto same = ParseHeadlessOptions({"--port", "3478", "--realm", "Lab", "--log-file", "/tmp/a"});
  EXPECT_EQ(NotReloadedChanges(running.Options, same.Options), std::vector<std::string>{});
  // --rate-limit is absent from running yet its appearance is reported too; host, port and bind
  // share a single entry because all three decide the listeners.
  auto changed = ParseHeadlessOptions(
      {"--port", "3479", "--realm", "Other", "--log-file", "/tmp/b", "--rate-limit", "5"});
  ASSERT_TRUE(changed.Ok) << changed.Error;
  EXPECT_EQ(
      NotReloadedChanges(running.Options, changed.Options),
      (std::vector<std::string>{"--host/--port/--bind", "--realm", "--log-file", "--rate-limit"}));
}
