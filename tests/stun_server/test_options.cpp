// The option tree under STUNOptions: defaults, the Assign rules of every class, setters that
// copy into the owned object, and changes that reach the server's snapshot.
#include "lynSTUN_Server.h"
#include "lynTest_Assign.h"
#include "lynTest_Defaults.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lyn {
namespace {

using namespace lyn::test;

// ---- Dumps of every value of a (sub)tree -----------------------------------------------------

std::string Dump(const TlynSTUNServer_AlternateServer& a) {
  return Format("alt(%d %s %d %d %s)", a.Enabled(), a.IPAddress().c_str(), a.Port(), a.Family(),
                a.Domain().c_str());
}
std::string Dump(const TlynSTUNServer_NATDiscovery_Options& n) {
  return Format("nat(%d %s %s %d %d %s %s)", n.Enabled(), n.PrimaryIP().c_str(),
                n.AlternateIP().c_str(), n.PrimaryPort(), n.AlternatePort(),
                n.AdvertisedPrimaryIP().c_str(), n.AdvertisedAlternateIP().c_str());
}
// The child dumps are nested inside the parent's string, so a change anywhere under
// BindingAttributes also changes this dump. The first Format leaves its closing part to the
// concatenation.
std::string Dump(const TlynSTUNServer_BindingAttributes_Options& b) {
  return Format("binding(%d %d %d ", b.ResponseOrigin(), b.SourceAddress(), b.OtherAddress()) +
         Dump(*b.AlternateServer()) + " " + Dump(*b.NATDiscovery()) + ")";
}
// After Change this reads "long(1 example.org 30 500)", the string the setter test compares
// against.
std::string Dump(const TlynSTUNServer_Authentication_LongTermCredentials& l) {
  return Format("long(%d %s %d %d)", l.Enabled(), l.Realm().c_str(), l.StaleNonce(), l.MaxNonces());
}
std::string Dump(const TlynSTUNServer_Authentication_ShortTermCredentials& s) {
  return Format("short(%d)", s.Enabled());
}
std::string Dump(const TlynSTUNServer_Authentication& a) {
  return Format("auth(%d ", a.Enabled()) + Dump(*a.LongTermCredentials()) + " " +
         Dump(*a.ShortTermCredentials()) + ")";
}
// The rate-limit values are unsigned and printed with %u. The whole tree is dumped by recursion,
// so this one string stands for every value Change can touch.
std::string Dump(const TlynSTUNServer_Options& o) {
  const TlynSTUNServer_RateLimit_Options& r = *o.RateLimit();
  return Format("options(%d %d %d %d %d %d ", o.Fingerprint(), o.Software(), o.ClassicRequests(),
                o.FingerprintAsRequested(), o.SilentUnserved(), o.ErrorReasons()) +
         Format("rate(%u %u %u %u %u) ", r.ErrorAnswers(), r.Sources(), r.ReflectionBudget(),
                r.ReflectionBudgetPrefix(), r.Destinations()) +
         Dump(*o.Authentication()) + " " + Dump(*o.BindingAttributes()) + ")";
}

// ---- Every value changed from its default ----------------------------------------------------

void Change(TlynSTUNServer_AlternateServer& a) {
  // Each Change moves every value away from its default as the Defaults test lists it, for example
  // Family from ipV4 to ipV6. A copy that skips any value then leaves a difference in the dump.
  a.SetEnabled(true);
  a.SetIPAddress("192.0.2.10");
  a.SetPort(5349);
  a.SetFamily(ipV6);
  a.SetDomain("stun.example.org");
}
void Change(TlynSTUNServer_NATDiscovery_Options& n) {
  n.SetEnabled(true);
  n.SetPrimaryIP("192.0.2.1");
  n.SetAlternateIP("192.0.2.2");
  n.SetPrimaryPort(5000);
  n.SetAlternatePort(5001);
  n.SetAdvertisedPrimaryIP("203.0.113.1");
  n.SetAdvertisedAlternateIP("203.0.113.2");
}
void Change(TlynSTUNServer_BindingAttributes_Options& b) {
  // These three default to true, so they are switched off here.
  b.SetResponseOrigin(false);
  b.SetSourceAddress(false);
  b.SetOtherAddress(false);
  // This goes through the owned children returned by the getters, so the parent's own sub-objects
  // are changed in place.
  Change(*b.AlternateServer());
  Change(*b.NATDiscovery());
}
void Change(TlynSTUNServer_Authentication_LongTermCredentials& l) {
  l.SetEnabled(true);
  l.SetRealm("example.org");
  // Both values differ from the defaults of 600 and 100000.
  l.SetStaleNonce(30);
  l.SetMaxNonces(500);
}
void Change(TlynSTUNServer_Authentication_ShortTermCredentials& s) {
  s.SetEnabled(true);
}
void Change(TlynSTUNServer_Authentication& a) {
  a.SetEnabled(true);
  Change(*a.LongTermCredentials());
  Change(*a.ShortTermCredentials());
}
// The tree has 30 setter calls in all: 9 here, 6 under Authentication and 15 under
// BindingAttributes. The hook test expects exactly that many reports.
void Change(TlynSTUNServer_Options& o) {
  o.SetFingerprint(true);
  o.SetSoftware(false);
  o.SetClassicRequests(false);
  o.SetFingerprintAsRequested(true);
  o.SetSilentUnserved(true);
  o.SetErrorReasons(false);
  o.RateLimit()->SetReflectionBudget(8000);
  o.RateLimit()->SetReflectionBudgetPrefix(64000);
  o.RateLimit()->SetDestinations(1024);
  Change(*o.Authentication());
  Change(*o.BindingAttributes());
}

// ---- The Assign table ------------------------------------------------------------------------

struct AssignCase {
  const char* Name;
  // This returns a default object of the case's class as a TPersistent, so one parameter type can
  // hold all seven classes.
  std::function<std::unique_ptr<TPersistent>()> Make;
  // Change and Dump cast back to the concrete class with dynamic_cast on references, which throws
  // std::bad_cast if given an object of another class.
  std::function<void(TPersistent&)> Change;
  std::function<std::string(const TPersistent&)> Dump;
};

// GoogleTest calls this to print a failing parameter, so a failure shows the case name rather than
// the bytes of its std::function members.
void PrintTo(const AssignCase& aCase, std::ostream* aOut) {
  *aOut << aCase.Name;
}

// This binds the overloaded Change and Dump for T into the three lambdas. Overload resolution
// picks the right pair from the cast type.
template <class T> AssignCase Case(const char* aName) {
  return {aName, [] { return std::make_unique<T>(); },
          [](TPersistent& p) { Change(dynamic_cast<T&>(p)); },
          [](const TPersistent& p) { return Dump(dynamic_cast<const T&>(p)); }};
}

class OptionsAssignTest : public ::testing::TestWithParam<AssignCase> {};

TEST_P(OptionsAssignTest, CopiesEveryValueFromItsOwnClass) {
  const AssignCase& c = GetParam();
  ExpectAssignCopiesEveryValue(
      c.Make,
      [&] {
        // Each call builds a new default object and changes every value on it. The source
        // therefore differs from a default target in everything the dump shows.
        auto changed = c.Make();
        c.Change(*changed);
        return changed;
      },
      c.Dump);
}

TEST_P(OptionsAssignTest, RefusesUnrelatedSourcesAndNil) {
  const AssignCase& c = GetParam();
  auto target = c.Make();
  const auto dump = [&] { return c.Dump(*target); };
  // A log-file object serves as a TPersistent of a class outside the option tree. The expected
  // message names both classes, and the target's comes from ClassName.
  const TlynSTUNLogFile unrelated;
  const std::string name = target->ClassName();
  EXPECT_EQ(AssignErrorKeeping(*target, &unrelated, dump),
            "Cannot assign a TlynSTUNLogFile to a " + name);
  // A null source is refused as well, with "nil" in place of a class name. AssignErrorKeeping also
  // receives the dump so it can check that the target is left as it was.
  EXPECT_EQ(AssignErrorKeeping(*target, nullptr, dump), "Cannot assign a nil to a " + name);
}

// The name generator uses each case's Name, so the tests run as, for example,
// Classes/OptionsAssignTest.CopiesEveryValueFromItsOwnClass/LongTerm.
INSTANTIATE_TEST_SUITE_P(
    Classes, OptionsAssignTest,
    ::testing::Values(Case<TlynSTUNServer_AlternateServer>("AlternateServer"),
                      Case<TlynSTUNServer_NATDiscovery_Options>("NATDiscovery"),
                      Case<TlynSTUNServer_BindingAttributes_Options>("BindingAttributes"),
                      Case<TlynSTUNServer_Authentication_LongTermCredentials>("LongTerm"),
                      Case<TlynSTUNServer_Authentication_ShortTermCredentials>("ShortTerm"),
                      Case<TlynSTUNServer_Authentication>("Authentication"),
                      Case<TlynSTUNServer_Options>("STUNOptions")),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// ---- Defaults and the tree's own rules -------------------------------------------------------

// What an unconfigured server answers with, whom it asks for credentials and how long its
// nonces live.
TEST(OptionsTest, Defaults) {
  const TlynSTUNServer_Options options;
  const auto* auth = options.Authentication();
  const auto* longTerm = auth->LongTermCredentials();
  const auto* binding = options.BindingAttributes();
  const auto* alternate = binding->AlternateServer();
  const auto* nat = binding->NATDiscovery();
  // Each entry gives a label, the value read and the expected value. The label shows which default
  // failed.
  ExpectDefaults({
      {"Fingerprint", options.Fingerprint(), false},
      {"Software", options.Software(), true},
      {"Authentication.Enabled", auth->Enabled(), false},
      {"LongTermCredentials.Enabled", longTerm->Enabled(), false},
      {"LongTermCredentials.Realm", longTerm->Realm(), "Velmora"},
      {"LongTermCredentials.StaleNonce", longTerm->StaleNonce(), 600},
      {"LongTermCredentials.MaxNonces", longTerm->MaxNonces(), 100000},
      {"ShortTermCredentials.Enabled", auth->ShortTermCredentials()->Enabled(), false},
      {"BindingAttributes.ResponseOrigin", binding->ResponseOrigin(), true},
      {"BindingAttributes.SourceAddress", binding->SourceAddress(), true},
      {"BindingAttributes.OtherAddress", binding->OtherAddress(), true},
      {"AlternateServer.Enabled", alternate->Enabled(), false},
      {"AlternateServer.IPAddress", alternate->IPAddress(), ""},
      {"AlternateServer.Port", alternate->Port(), 3478},
      {"AlternateServer.Family", alternate->Family(), ipV4},
      {"AlternateServer.Domain", alternate->Domain(), ""},
      {"NATDiscovery.Enabled", nat->Enabled(), false},
      {"NATDiscovery.PrimaryIP", nat->PrimaryIP(), ""},
      {"NATDiscovery.AlternateIP", nat->AlternateIP(), ""},
      {"NATDiscovery.PrimaryPort", nat->PrimaryPort(), 3478},
      {"NATDiscovery.AlternatePort", nat->AlternatePort(), 3479},
      {"NATDiscovery.AdvertisedPrimaryIP", nat->AdvertisedPrimaryIP(), ""},
      {"NATDiscovery.AdvertisedAlternateIP", nat->AdvertisedAlternateIP(), ""},
      // The component answers as it always has; the program turns these the other way.
      {"ClassicRequests", options.ClassicRequests(), true},
      {"FingerprintAsRequested", options.FingerprintAsRequested(), false},
      {"SilentUnserved", options.SilentUnserved(), false},
      {"ErrorReasons", options.ErrorReasons(), true},
      {"RateLimit.ReflectionBudget", options.RateLimit()->ReflectionBudget(), 0},
      {"RateLimit.ReflectionBudgetPrefix", options.RateLimit()->ReflectionBudgetPrefix(), 0},
      {"RateLimit.Destinations", options.RateLimit()->Destinations(), 65536},
  });
}

TEST(OptionsTest, NATDiscoveryCheck) {
  struct Case {
    const char* Primary;
    const char* Alternate;
    uint16_t PrimaryPort;
    uint16_t AlternatePort;
    const char* Advertised;
    std::string Fault; // a part of it; empty for none
  };
  // The first two cases are valid. "::1" and "0:0:0:0:0:0:0:1" are one address in two spellings,
  // so equality must be judged by address and not by text. The last case puts an IPv6 advertised
  // alternate next to an IPv4 pair.
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.2", 3478, 3479, "", ""},
      {"::1", "2001:db8::2", 3478, 3479, "2001:db8::99", ""},
      {"192.0.2.1", "", 3478, 3479, "", "alternate address '' is not"},
      {"example.org", "192.0.2.2", 3478, 3479, "", "primary address 'example.org' is not"},
      {"192.0.2.1", "::1", 3478, 3479, "", "different families"},
      {"::1", "0:0:0:0:0:0:0:1", 3478, 3479, "", "are the same"},
      {"0.0.0.0", "192.0.2.2", 3478, 3479, "", "wildcard"},
      {"192.0.2.1", "192.0.2.2", 3478, 3478, "", "port are the same"},
      {"192.0.2.1", "192.0.2.2", 0, 3479, "", "must not be 0"},
      {"192.0.2.1", "192.0.2.2", 3478, 3479, "2001:db8::1", "another family"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Primary) + " " + c.Alternate);
    TlynSTUNServer_NATDiscovery_Options n;
    n.SetPrimaryIP(c.Primary);
    n.SetAlternateIP(c.Alternate);
    n.SetPrimaryPort(c.PrimaryPort);
    n.SetAlternatePort(c.AlternatePort);
    // Only the advertised alternate is set, and the advertised primary stays empty in every case.
    n.SetAdvertisedAlternateIP(c.Advertised);
    const std::string fault = n.CheckText();
    // For a fault, only the listed part must appear in the text, so the wording around it may
    // change without breaking the test.
    if (c.Fault.empty())
      EXPECT_EQ(fault, "");
    else
      EXPECT_NE(fault.find(c.Fault), std::string::npos) << fault;
  }
}

TEST(OptionsTest, PlainSTUNOptionsCopyOnlyTheirTwoSwitches) {
  TlynSTUNServer_Options target;
  // The subtree is changed first so that any reset to defaults by the plain Assign would show in
  // the dump compared at the end.
  Change(*target.Authentication());
  const std::string subtree = Dump(*target.Authentication()) + Dump(*target.BindingAttributes());
  TlynSTUN_Options plain;
  plain.SetFingerprint(true);
  plain.SetSoftware(false);
  target.Assign(&plain);
  EXPECT_TRUE(target.Fingerprint());
  EXPECT_FALSE(target.Software());
  EXPECT_EQ(Dump(*target.Authentication()) + Dump(*target.BindingAttributes()), subtree);
}

TEST(OptionsTest, ObjectSettersCopyIntoTheOwnedObject) {
  TlynSTUNServer_Options options;
  auto* ownAuthentication = options.Authentication();
  auto* ownLongTerm = ownAuthentication->LongTermCredentials();
  auto* ownAlternate = options.BindingAttributes()->AlternateServer();

  {
    TlynSTUNServer_Authentication_LongTermCredentials longTerm;
    Change(longTerm);
    // A setter given an object copies its values; it does not take the object. The sources are
    // destroyed at the closing brace, and the owned children still hold the values afterwards.
    ownAuthentication->SetLongTermCredentials(&longTerm);
    TlynSTUNServer_AlternateServer alternate;
    Change(alternate);
    options.BindingAttributes()->SetAlternateServer(&alternate);
  } // sources freed here

  // The pointer is the one read before the setters ran, so the owned child was kept and only its
  // values were replaced.
  EXPECT_EQ(ownAuthentication->LongTermCredentials(), ownLongTerm);
  EXPECT_EQ(Dump(*ownLongTerm), "long(1 example.org 30 500)");
  EXPECT_EQ(options.BindingAttributes()->AlternateServer(), ownAlternate);
  EXPECT_EQ(Dump(*ownAlternate), "alt(1 192.0.2.10 5349 1 stun.example.org)");

  TlynSTUNServer_Options whole;
  Change(whole);
  options.SetAuthentication(whole.Authentication());
  options.SetBindingAttributes(whole.BindingAttributes());
  EXPECT_EQ(options.Authentication(), ownAuthentication);
  EXPECT_EQ(Dump(*options.Authentication()), Dump(*whole.Authentication()));
  EXPECT_EQ(Dump(*options.BindingAttributes()), Dump(*whole.BindingAttributes()));

  // A sub-object setter refuses another option class like Assign does.
  EXPECT_THROW(options.SetAuthentication(nullptr), EConvertError);
}

// ---- Changes reach whoever keeps a snapshot ------------------------------------------------

// Every setter anywhere in the tree reports to the root's hook at once, so a server that keeps a
// snapshot for its listener threads never serves with a value the application has replaced; an
// Assign reports once, with the whole copy in place, so no snapshot holds half of it.
TEST(OptionsTest, EveryChangeReachesTheRootOnceAndWhole) {
  TlynSTUNServer_Options root;
  std::vector<std::string> reported;
  // The hook captures root by reference and dumps the whole tree at each report, so every entry
  // records the tree as it stood at that moment.
  root.SetChangeHook([&] { reported.push_back(Dump(root)); });

  Change(root);
  // Change calls 30 setters, each of which leaves a default: one report each, all different.
  ASSERT_EQ(reported.size(), 30u);
  // Consecutive reports must differ. A setter that reported before storing its value, or reported
  // twice, would repeat a dump.
  for (size_t i = 1; i < reported.size(); ++i)
    EXPECT_NE(reported[i], reported[i - 1]) << "setter " << i << " reported nothing new";
  EXPECT_EQ(reported.back(), Dump(root));

  // The secrets are no part of the dump: each of their setters reports as well.
  TlynSTUNServer_Authentication_LongTermCredentials* longTerm =
      root.Authentication()->LongTermCredentials();
  reported.clear();
  longTerm->SharedSecret()->SetSecrets({"one"});
  longTerm->StatelessNonce()->SetSecrets({"two"});
  longTerm->StatelessNonce()->SetEnabled(true);
  EXPECT_EQ(reported.size(), 3u);

  // A whole tree, or a part of one, copied in: one report, made after the last value arrived.
  const TlynSTUNServer_Options fresh;
  reported.clear();
  // Assigning a default tree onto the changed root gives one report equal to the fresh dump. No
  // half-copied state is ever reported.
  root.Assign(&fresh);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], Dump(fresh));
  TlynSTUNServer_BindingAttributes_Options binding;
  Change(binding);
  reported.clear();
  root.SetBindingAttributes(&binding);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], Dump(root));
  // A refused copy reports nothing new but leaves the hook working.
  reported.clear();
  EXPECT_THROW(root.SetAuthentication(nullptr), EConvertError);
  // After the refused copy, a single setter must give exactly one report. This shows that the
  // throw added none and that the hook still fires.
  root.SetSoftware(!root.Software());
  EXPECT_EQ(reported.size(), 1u);

  // A copy of an option object starts on its own: its changes reach neither the original's
  // owner nor its hook.
  TlynSTUNServer_AlternateServer copy = *root.BindingAttributes()->AlternateServer();
  reported.clear();
  // Changing a copy of an option object must not reach the root's hook, so reported stays empty.
  copy.SetPort(1);
  EXPECT_TRUE(reported.empty());
}

// The server copies its options into a snapshot at every change: what requests read follows
// every setter, and a snapshot a request holds stays as it was.
TEST(OptionsTest, TheServersSnapshotFollowsEveryChangeAndStaysAsTaken) {
  // The derived struct only republishes the protected OptionsSnapshot so that the test can call
  // it.
  struct TServer : TlynSTUNServer_Base {
    using TlynSTUNServer_Base::OptionsSnapshot;
  } server;
  const std::shared_ptr<const TlynSTUNServer_Options> taken = server.OptionsSnapshot();
  const std::string defaults = Dump(*taken);
  Change(*server.STUNOptions());
  EXPECT_EQ(Dump(*server.OptionsSnapshot()), Dump(*server.STUNOptions()));
  EXPECT_EQ(Dump(*taken), defaults);
  // The secrets are outside the dump, so they are checked directly on the latest snapshot through
  // CurrentSecrets.
  server.STUNOptions()->Authentication()->LongTermCredentials()->SharedSecret()->SetSecrets(
      {"s1", "s2"});
  EXPECT_EQ(*server.OptionsSnapshot()
                 ->Authentication()
                 ->LongTermCredentials()
                 ->SharedSecret()
                 ->CurrentSecrets(),
            (std::vector<std::string>{"s1", "s2"}));
  const TlynSTUNServer_Options fresh;
  // Setting a default tree through SetSTUNOptions must bring the snapshot back to the dump taken
  // before any change.
  server.SetSTUNOptions(&fresh);
  EXPECT_EQ(Dump(*server.OptionsSnapshot()), defaults);
}

} // namespace
} // namespace lyn
