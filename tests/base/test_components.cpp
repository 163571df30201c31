/*
 * Tests the socket library's option classes, its component base, the socket component's locks and
 * the connection object. A table gives each option class a factory for a default object, one for a
 * customised object and the expected text of its defaults. Describe turns an object's properties
 * into one string, so the assign tests compare whole objects by comparing text before and after.
 * The remaining tests check state flags, the re-entrant main lock against a second thread, new
 * connection state, GUIDs, abstract accessors and freeing.
 */
#include "lynBase_Classes.h"
#include "lynBase_LogFile.h"
#include "lynSocket_Classes.h"
#include "lynTest_Assign.h"
#include "lynTest_Defaults.h"
#include "lynTest_Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

using namespace lyn;
using namespace lyn::test;

namespace {

// Every property of the option classes in one text, so one comparison covers them all.
std::string Describe(const TPersistent* aObject) {
  std::ostringstream out;
  // The casts do not exclude each other. A TlynSocketTLS_Options object passes both the base cast
  // below and its own cast, so its text is the base part followed by the ALPN, IOHandler and
  // sub-object part.
  if (auto* o = dynamic_cast<const TlynSocketLogFile*>(aObject))
    out << "Enabled=" << o->Enabled() << " FileName=" << o->FileName();
  if (auto* o = dynamic_cast<const TlynSocketWatchDog_Options*>(aObject))
    out << "Enabled=" << o->Enabled() << " Interval=" << o->Interval()
        << " Attempts=" << o->Attempts();
  if (auto* o = dynamic_cast<const TlynSocketHeartBeat_Options*>(aObject))
    out << "Enabled=" << o->Enabled() << " Interval=" << o->Interval();
  if (auto* o = dynamic_cast<const TlynSocketProxy_Options*>(aObject))
    out << "Enabled=" << o->Enabled() << " Host=" << o->Host() << " Port=" << o->Port()
        << " ProxyType=" << int(o->ProxyType()) << " Username=" << o->Username()
        << " Password=" << o->Password();
  // The OpenSSL sub-object of the TLS options is described through this branch when Describe
  // recurses from the TLS branch below.
  if (auto* o = dynamic_cast<const TlynSocketOpenSSL_Options*>(aObject))
    out << "APIVersion=" << int(o->APIVersion()) << " LibPath=" << int(o->LibPath());
  if (auto* o = dynamic_cast<const TlynSocketSChannel_Options*>(aObject))
    out << "CertHash=" << o->CertHash() << " CertStoreName=" << int(o->CertStoreName())
        << " CertStorePath=" << int(o->CertStorePath());
  if (auto* o = dynamic_cast<const TlynSocketTLS_Options_Base*>(aObject))
    out << "CertFile=" << o->CertFile() << " KeyFile=" << o->KeyFile()
        << " Password=" << o->Password() << " RootCertFile=" << o->RootCertFile()
        << " VerifyCertificate=" << o->VerifyCertificate() << " VerifyDepth=" << o->VerifyDepth()
        << " Version=" << int(o->Version());
  if (auto* o = dynamic_cast<const TlynSocketTLS_Options*>(aObject)) {
    out << " ALPN=";
    // Each protocol is followed by a comma, so {"h2", "http/1.1"} prints "h2,http/1.1,". An empty
    // list leaves "ALPN= " directly before IOHandler, as in the expected defaults.
    for (const auto& p : o->ALPNProtocols())
      out << p << ",";
    out << " IOHandler=" << int(o->IOHandler()) << " OpenSSL{" << Describe(o->OpenSSL_Options())
        << "} SChannel{" << Describe(o->SChannel_Options()) << "}";
  }
  return out.str();
}

using TMake = std::function<std::unique_ptr<TPersistent>()>;

// Each factory pair: the object as constructed, and one with every property off its default.
struct TOptionClass {
  // Used as the trace label and also in the expected assign error text, so it must match the class
  // name exactly.
  const char* name;
  TMake make;
  TMake custom;
  // The exact Describe text of an object built by make.
  const char* defaults;
};

// Shared by both TLS entries, so the TLS class gets the same base-part values as the base class.
void CustomiseTLSBase(TlynSocketTLS_Options_Base& o) {
  o.SetCertFile("c.pem");
  o.SetKeyFile("k.pem");
  o.SetPassword("pw");
  o.SetRootCertFile("r.pem");
  o.SetVerifyCertificate(true);
  o.SetVerifyDepth(4);
  o.SetVersion(tls1_3);
}

// The order matters: a later test takes entry 7 as the customised TlynSocketTLS_Options.
const TOptionClass cOptionClasses[] = {
    {"TlynSocketLogFile", [] { return std::make_unique<TlynSocketLogFile>(); },
     [] {
       auto o = std::make_unique<TlynSocketLogFile>();
       o->SetEnabled(true);
       o->SetFileName("a.log");
       return o;
     },
     "Enabled=0 FileName="},
    {"TlynSocketWatchDog_Options", [] { return std::make_unique<TlynSocketWatchDog_Options>(); },
     [] {
       auto o = std::make_unique<TlynSocketWatchDog_Options>();
       o->SetEnabled(true);
       o->SetInterval(10);
       o->SetAttempts(3);
       return o;
     },
     "Enabled=0 Interval=60 Attempts=0"},
    {"TlynSocketHeartBeat_Options", [] { return std::make_unique<TlynSocketHeartBeat_Options>(); },
     [] {
       auto o = std::make_unique<TlynSocketHeartBeat_Options>();
       o->SetEnabled(true);
       o->SetInterval(5);
       return o;
     },
     "Enabled=0 Interval=60"},
    {"TlynSocketProxy_Options", [] { return std::make_unique<TlynSocketProxy_Options>(); },
     [] {
       auto o = std::make_unique<TlynSocketProxy_Options>();
       o->SetEnabled(true);
       o->SetHost("proxy");
       o->SetPort(1080);
       o->SetProxyType(pxySocks5);
       o->SetUsername("u");
       o->SetPassword("p");
       return o;
     },
     "Enabled=0 Host= Port=0 ProxyType=0 Username= Password="},
    {"TlynSocketOpenSSL_Options", [] { return std::make_unique<TlynSocketOpenSSL_Options>(); },
     [] {
       auto o = std::make_unique<TlynSocketOpenSSL_Options>();
       o->SetAPIVersion(oslAPI_1_1);
       o->SetLibPath(oslpDefaultFolder);
       return o;
     },
     "APIVersion=0 LibPath=0"},
    {"TlynSocketSChannel_Options", [] { return std::make_unique<TlynSocketSChannel_Options>(); },
     [] {
       auto o = std::make_unique<TlynSocketSChannel_Options>();
       o->SetCertHash("AB");
       o->SetCertStoreName(scsnCA);
       o->SetCertStorePath(scspStoreLocalMachine);
       return o;
     },
     "CertHash= CertStoreName=0 CertStorePath=0"},
    {"TlynSocketTLS_Options_Base", [] { return std::make_unique<TlynSocketTLS_Options_Base>(); },
     [] {
       auto o = std::make_unique<TlynSocketTLS_Options_Base>();
       CustomiseTLSBase(*o);
       return o;
     },
     "CertFile= KeyFile= Password= RootCertFile= VerifyCertificate=0 VerifyDepth=0 Version=0"},
    {"TlynSocketTLS_Options", [] { return std::make_unique<TlynSocketTLS_Options>(); },
     [] {
       auto o = std::make_unique<TlynSocketTLS_Options>();
       CustomiseTLSBase(*o);
       o->ALPNProtocols() = {"h2", "http/1.1"};
       o->SetIOHandler(iohSChannel);
       o->OpenSSL_Options()->SetAPIVersion(oslAPI_1_1);
       o->SChannel_Options()->SetCertHash("CD");
       return o;
     },
     "CertFile= KeyFile= Password= RootCertFile= VerifyCertificate=0 VerifyDepth=0 Version=0 "
     "ALPN= IOHandler=0 OpenSSL{APIVersion=0 LibPath=0} "
     "SChannel{CertHash= CertStoreName=0 CertStorePath=0}"},
};

} // namespace

TEST(OptionObjects, DefaultsAndCopyBetweenObjectsOfOneClass) {
  for (const TOptionClass& c : cOptionClasses) {
    SCOPED_TRACE(c.name);
    // The defaults are checked first, so the copy check that follows starts from a known baseline.
    EXPECT_EQ(Describe(c.make().get()), c.defaults);
    ExpectAssignCopiesEveryValue(c.make, c.custom,
                                 [](const TPersistent& aObject) { return Describe(&aObject); });
  }
}

TEST(OptionObjects, AssignFromAnotherClassFails) {
  // Every class against every other one, and against nil; the target keeps its values.
  for (const TOptionClass& t : cOptionClasses) {
    for (const TOptionClass& s : cOptionClasses) {
      // Objects of the same class, and the two TLS levels in either direction, are skipped because
      // they can assign to each other, as the next test shows.
      const bool related = (std::string(t.name) == s.name) ||
                           (std::string(t.name) == "TlynSocketTLS_Options_Base" &&
                            std::string(s.name) == "TlynSocketTLS_Options") ||
                           (std::string(t.name) == "TlynSocketTLS_Options" &&
                            std::string(s.name) == "TlynSocketTLS_Options_Base");
      if (related) continue;
      SCOPED_TRACE(std::string(s.name) + " -> " + t.name);
      // The target is customised, so keeping its values can be told apart from a reset to
      // defaults.
      auto target = t.custom();
      auto source = s.make();
      EXPECT_EQ(AssignErrorKeeping(*target, source.get(), [&] { return Describe(target.get()); }),
                std::string("Cannot assign a ") + s.name + " to a " + t.name);
    }
    auto target = t.make();
    EXPECT_EQ(AssignError(*target, nullptr), std::string("Cannot assign a nil to a ") + t.name);
  }
}

TEST(OptionObjects, SubclassSourcesAndTheTwoTLSLevels) {
  // A subclass object is a valid source for its base class.
  TlynOpenSSLClient_Options client;
  client.SetAPIVersion(oslAPI_1_1);
  TlynSocketOpenSSL_Options plain;
  plain.Assign(&client);
  EXPECT_EQ(plain.APIVersion(), oslAPI_1_1);

  // From a plain TLS base object only the base part changes.
  auto full = cOptionClasses[7].custom();
  auto& tls = dynamic_cast<TlynSocketTLS_Options&>(*full);
  TlynSocketTLS_Options_Base base;
  base.SetCertFile("other.pem");
  tls.Assign(&base);
  EXPECT_EQ(tls.CertFile(), "other.pem");
  // The base object's VerifyDepth is its default 0, and it overwrites the customised 4. ALPN and
  // the SChannel hash lie outside the base part, so they keep their custom values.
  EXPECT_EQ(tls.VerifyDepth(), 0);
  EXPECT_EQ(tls.ALPNProtocols(), (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(tls.SChannel_Options()->CertHash(), "CD");

  // And a full object into a base object copies the base part.
  TlynSocketTLS_Options_Base into;
  into.Assign(&tls);
  EXPECT_EQ(into.CertFile(), "other.pem");

  // The sub-object setters copy; the owned objects stay.
  TlynOpenSSLClient_Options* owned = tls.OpenSSL_Options();
  TlynOpenSSLClient_Options given;
  given.SetLibPath(oslpDefaultFolder);
  // `given` is a local object, and its value is copied in.
  tls.SetOpenSSL_Options(&given);
  // The pointer read before the call is unchanged, so the TLS object still holds its own
  // sub-object.
  EXPECT_EQ(tls.OpenSSL_Options(), owned);
  EXPECT_EQ(owned->LibPath(), oslpDefaultFolder);
}

TEST(ComponentBase, VersionAndStateFlags) {
  // Only owner is deleted at the end; child was created with owner as its owner.
  auto* owner = new TlynComponent_Base();
  auto* child = new TlynComponent_Base(owner);
  // The getters are read through a const reference, so they must work on const objects.
  const TlynComponent_Base& asBase = *child;
  EXPECT_EQ(asBase.Version(), "4.5.0");
  EXPECT_FALSE(asBase.IsLoading());
  EXPECT_FALSE(asBase.IsDesigning());
  EXPECT_FALSE(asBase.IsDestroying());
  // BeginLoading and Loaded form a pair that sets and then clears the loading flag.
  child->BeginLoading();
  EXPECT_TRUE(asBase.IsLoading());
  child->Loaded();
  EXPECT_FALSE(asBase.IsLoading());
  child->SetDesigning(true);
  EXPECT_TRUE(asBase.IsDesigning());
  owner->Destroying();
  EXPECT_TRUE(asBase.IsDestroying()); // the owner's destruction reaches what it owns
  delete owner;
}

TEST(SocketComponent, ProgramDefaultsAndLocks) {
  TlynSocketComponent_Base component;
  // In a program (not a plug-in) events are posted to the main thread.
  ExpectDefaults({{"IsLibraryModule", IsLibraryModule(), false},
                  {"NotifyEvents", component.NotifyEvents(), neAsynchronous}});
  component.SetNotifyEvents(neSynchronous);
  EXPECT_EQ(component.NotifyEvents(), neSynchronous);
  // Valid lock indices run from 0 to cSocketCSCount - 1. Both out-of-range ends, -1 and
  // cSocketCSCount, report false.
  EXPECT_TRUE(component.HasCS());
  for (int i = 0; i < cSocketCSCount; ++i)
    EXPECT_TRUE(component.HasCSIndex(i)) << i;
  EXPECT_FALSE(component.HasCSIndex(cSocketCSCount));
  EXPECT_FALSE(component.HasCSIndex(-1));

  // The main lock is re-entrant and keeps other threads out until released as often as taken.
  component.DoEnterCS();
  // The lock is taken twice by this thread, so the single release below still leaves it held.
  component.DoEnterCS();
  std::atomic<bool> entered{false};
  std::atomic<pid_t> otherId{0};
  std::thread other([&] {
    otherId = lyn::test::ThreadId();
    component.DoEnterCS();
    entered = true;
    component.DoLeaveCS();
  });
  component.DoLeaveCS();
  ASSERT_TRUE(lyn::test::PollUntil([&] { return otherId.load() != 0; }));
  // The test checks that the other thread is asleep, blocked on the lock, rather than merely not
  // yet at the call. Only then does the entered flag prove the lock kept it out.
  EXPECT_TRUE(lyn::test::WaitUntilAsleep(otherId)); // waiting for the lock
  EXPECT_FALSE(entered.load());
  // This second release balances the two entries, so the other thread can now enter. The join
  // waits until it has entered and left.
  component.DoLeaveCS();
  other.join();
  EXPECT_TRUE(entered.load());
}

namespace {

// Records what its destructor sees.
class TProbeConnection : public TlynSocketConnection {
public:
  // The destructor writes 1 if Freed() is true while it runs and 0 otherwise. Callers start the
  // int at -1, so -1 remaining means the destructor never ran.
  explicit TProbeConnection(int* aFreedSeen) : FFreedSeen(aFreedSeen) {}
  ~TProbeConnection() override { *FFreedSeen = Freed() ? 1 : 0; }

private:
  int* FFreedSeen;
};

// Requires exactly 32 characters, each a digit or an uppercase A-F, so lowercase hex is refused.
bool IsUpperHex32(const std::string& aText) {
  if (aText.size() != 32) return false;
  for (char c : aText)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

} // namespace

TEST(Connection, NewObjectState) {
  TlynSocketConnection a;
  TlynSocketConnection b;
  EXPECT_EQ(a.RecBytes(), 0);
  EXPECT_EQ(a.SendBytes(), 0);
  EXPECT_EQ(a.Data(), nullptr);
  EXPECT_EQ(a.RawException(), nullptr);
  EXPECT_EQ(a.Transport(), trpUndefined);
  EXPECT_FALSE(a.Disconnected());
  EXPECT_FALSE(a.Freed());
  // The GUID is read twice from one object, and must give the same value both times and differ
  // from another object's.
  const std::string guid = a.Guid();
  EXPECT_TRUE(IsUpperHex32(guid)) << guid;
  EXPECT_EQ(a.Guid(), guid);
  EXPECT_NE(b.Guid(), guid);
  a.SetTransport(trpUDP);
  EXPECT_EQ(a.Transport(), trpUDP);
}

TEST(Connection, FirstGuidReadFromManyThreadsAgrees) {
  TlynSocketConnection connection;
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the threads share nothing but the connection. All
  // four reads must match the first.
  for (auto& slot : seen)
    threads.emplace_back([&] { slot = connection.Guid(); });
  for (auto& thread : threads)
    thread.join();
  for (const auto& guid : seen)
    EXPECT_EQ(guid, seen.front());
}

TEST(Connection, AbstractAccessorsRaise) {
  TlynSocketConnection connection;
  const std::function<void()> reads[] = {
      [&] { (void)connection.Active(); },  [&] { (void)connection.IP(); },
      [&] { (void)connection.LocalIP(); }, [&] { (void)connection.LocalPort(); },
      [&] { (void)connection.Port(); },    [&] { (void)connection.GetIPVersion(); },
  };
  // Each of the six accessors must throw EAbstractError on a plain connection object.
  for (const auto& read : reads)
    EXPECT_THROW(read(), EAbstractError);
}

TEST(Connection, FreeMarksTheObjectBeforeDestruction) {
  TlynSocketComponent_Base component;
  const std::function<void(TlynSocketConnection_Base*)> frees[] = {
      [](TlynSocketConnection_Base* c) { c->Free(); },
      [&](TlynSocketConnection_Base* c) { component.FreeConnection(c); },
  };
  // Both routes, Free on the object and FreeConnection on a component, must mark the object freed
  // before its destructor runs.
  for (const auto& free : frees) {
    int freedSeen = -1;
    // The object is never deleted here, so freedSeen becomes 1 only if the free call destroyed it
    // after setting Freed.
    free(new TProbeConnection(&freedSeen));
    EXPECT_EQ(freedSeen, 1);
  }
  // A null connection must be accepted without an exception.
  EXPECT_NO_THROW(component.FreeConnection(nullptr));
}
