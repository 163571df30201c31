// Options changed while the server serves: the main thread changes them in a loop while
// clients on UDP (two listener threads) and on TCP send requests to a server on neNoSync. Every
// answer must be well formed and made from one set of options: each change sets several options
// that show in one answer, and an answer that shows some from one change and some from another
// was made from a mix. Under ThreadSanitizer the test also proves that no listener thread reads
// an option while it is written.
#include "lynSTUNServer_TestSupport.h"

#include "lynSTUN_TCP.h"
#include "lynTest_LoopbackPeer.h"
#include "lynTest_StreamClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lyn::test {
namespace {

// The options of change number aGeneration. Three kinds take turns: long-term credentials,
// redirection to another server, plain answers. Each change shows its number, or its switch,
// in several places of an answer at once: SOFTWARE, RESPONSE-ORIGIN and the error reasons are
// on together or off together, and the realm and the alternate domain carry the switch and the
// alternate port in their text.
std::unique_ptr<TlynSTUNServer_Options> OptionsOf(uint32_t aGeneration) {
  auto owned = std::make_unique<TlynSTUNServer_Options>();
  TlynSTUNServer_Options& options = *owned;
  const bool on = aGeneration % 2 == 0;
  const std::string mark = on ? "-on" : "-off";
  options.SetSoftware(on);
  options.SetErrorReasons(on);
  options.BindingAttributes()->SetResponseOrigin(on);
  switch (aGeneration % 3) {
  case 0:
    options.Authentication()->SetEnabled(true);
    options.Authentication()->LongTermCredentials()->SetEnabled(true);
    options.Authentication()->LongTermCredentials()->SetRealm("realm" +
                                                              std::to_string(aGeneration) + mark);
    break;
  case 1: {
    TlynSTUNServer_AlternateServer* alternate = options.BindingAttributes()->AlternateServer();
    const uint16_t port = static_cast<uint16_t>(1024 + aGeneration % 60000);
    alternate->SetEnabled(true);
    alternate->SetIPAddress("192.0.2.7");
    alternate->SetPort(port);
    alternate->SetDomain("alt" + std::to_string(port) + mark + ".example");
    break;
  }
  default:
    break;
  }
  return owned;
}

// What an answer shows of the options it was made with; empty when it is consistent and well
// formed, else what is wrong. aKinds collects the kinds of answer seen ("success", "401", ...).
std::string CheckAnswer(const TlynBytes& aRequest, const TlynBytes& aBytes,
                        std::set<std::string>& aKinds) {
  TAnswer answer;
  try {
    answer = ReadAnswer(aBytes);
  } catch (const Exception& E) {
    return "unreadable answer: " + E.Message();
  }
  if (answer.TransactionId != TlynBytes(aRequest.begin() + 8, aRequest.begin() + 20))
    return "answer to another request";
  const bool software = answer.Get<TlynSTUN_Attribute>(stmaSoftware) != nullptr;
  const std::string mark = software ? "-on" : "-off";
  if (answer.Type == 0x0101) {
    aKinds.insert(answer.Get<TlynSTUN_Attribute>(stmaMesssage_Integrity) ? "authenticated"
                                                                         : "success");
    if (!answer.Get<TlynSTUN_Attribute>(stmaXOR_Mapped_Address)) return "no XOR-MAPPED-ADDRESS";
    if ((answer.Get<TlynSTUN_Attribute>(stmaResponse_Origin) != nullptr) != software)
      return "RESPONSE-ORIGIN and SOFTWARE from different options";
    return "";
  }
  if (answer.Type != 0x0111) return "neither a success nor an error answer";
  if (answer.Reason().empty() == software) return "reason and SOFTWARE from different options";
  const uint16_t code = answer.ErrorCode();
  aKinds.insert(std::to_string(code));
  if (code == 401 || code == 438) {
    const auto* realm = answer.Get<TlynSTUN_Attribute_REALM>(stmaRealm);
    if (!realm || answer.Nonce().empty()) return "a challenge without realm or nonce";
    const std::string& text = realm->Realm();
    if (text.size() < mark.size() || text.compare(text.size() - mark.size(), mark.size(), mark))
      return "realm " + text + " and SOFTWARE from different options";
    return "";
  }
  if (code == 300) {
    const auto* alternate = answer.Get<TlynSTUN_Attribute>(stmaAlternate_Server);
    const auto* domain = answer.Get<TlynSTUN_Attribute_Alternate_Domain>(stmaAlternate_Domain);
    if (!alternate || !domain) return "a redirection without server or domain";
    const std::string expected = "alt" + std::to_string(alternate->Port()) + mark + ".example";
    if (domain->Domain() != expected)
      return "domain " + domain->Domain() + " does not go with " + expected;
    return "";
  }
  return "unexpected error code " + std::to_string(code);
}

// A request with a fresh transaction ID; with aChallenge (a 401 just received) it carries
// long-term credentials for the realm and nonce the challenge named.
TlynBytes NextRequest(uint32_t aNumber, const TAnswer* aChallenge) {
  return BuildMessage([&](TlynSTUN_Message& aMessage) {
    TlynBytes tid = cTid;
    for (int i = 0; i < 4; ++i)
      tid[i] = static_cast<uint8_t>(aNumber >> (8 * i));
    aMessage.Header()->SetTransactionId(tid);
    if (aChallenge)
      UseLongTerm(aMessage, "user", aChallenge->Get<TlynSTUN_Attribute_REALM>(stmaRealm)->Realm(),
                  aChallenge->Nonce(), "secret");
  });
}

// One client: sends a request, waits for its answer, checks it; answers a challenge with
// credentials once. Runs until aStop.
class TClient {
public:
  using TExchange = std::function<bool(const TlynBytes& aRequest, TlynBytes& aAnswer)>;

  void Run(const TExchange& aExchange, const std::atomic<bool>& aStop) {
    uint32_t number = 0;
    std::unique_ptr<TAnswer> challenge;
    while (!aStop.load()) {
      const TlynBytes request = NextRequest(++number, challenge.get());
      challenge.reset();
      TlynBytes bytes;
      if (!aExchange(request, bytes)) {
        ++Lost; // a datagram lost on loopback, or a closed connection (reported below)
        continue;
      }
      const std::string fault = CheckAnswer(request, bytes, FKinds);
      if (!fault.empty()) {
        std::lock_guard<std::mutex> hold(FLock);
        if (Faults.size() < 10) Faults.push_back(fault);
        continue;
      }
      Answers.fetch_add(1);
      TAnswer answer = ReadAnswer(bytes);
      if (answer.ErrorCode() == 401 && !answer.Get<TlynSTUN_Attribute>(stmaMesssage_Integrity))
        challenge = std::make_unique<TAnswer>(std::move(answer));
    }
  }
  std::set<std::string> Kinds() const { return FKinds; } // read after the thread ended

  std::atomic<uint32_t> Answers{0};
  uint32_t Lost = 0;
  std::mutex FLock;
  std::vector<std::string> Faults;

private:
  std::set<std::string> FKinds;
};

TEST(OptionsWhileActive, EveryAnswerComesFromOneSetOfOptions) {
  TTestSTUNServer server;
  TIdSocketHandle* binding = server.Bindings()->Add();
  binding->SetIP("127.0.0.1");
  binding->SetPort(0);
  server.SetNotifyEvents(neNoSync);
  server.SetListenerThreads(2);
  server.TCPOptions()->SetEnabled(true);
  server.SetSTUNOptions(OptionsOf(0).get());
  server.OnSTUNRequestAuthorization = [](TObject*, const TlynSTUN_Message*,
                                         const std::string& aUser, const std::string&,
                                         std::string& Password) {
    if (aUser == "user") Password = "secret";
  };
  // Every request is well formed and carries the right password when it carries one: nothing
  // may fail, whatever the options are when it arrives.
  std::mutex exceptionLock;
  std::vector<std::string> exceptions;
  server.OnSTUNException = [&](TObject*, const Exception& E) {
    std::lock_guard<std::mutex> hold(exceptionLock);
    exceptions.push_back(E.Message());
  };
  server.SetActive(true);
  ASSERT_TRUE(server.Active()) << server.ActivationError();
  const uint16_t port = server.Bindings()->Items(0)->Port();

  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<TClient>> clients;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TClient>());
    TClient* client = clients.back().get();
    if (i < 2) {
      threads.emplace_back([client, port, &stop] {
        TLoopbackPeer peer;
        client->Run(
            [&](const TlynBytes& aRequest, TlynBytes& aAnswer) {
              peer.Send("127.0.0.1", port, aRequest);
              std::string ip;
              uint16_t from = 0;
              // An answer that comes late belongs to an earlier request: skipped.
              while (peer.Receive(aAnswer, ip, from, 2000))
                if (aAnswer.size() >= 20 &&
                    std::equal(aRequest.begin() + 8, aRequest.begin() + 20, aAnswer.begin() + 8))
                  return true;
              return false;
            },
            stop);
      });
    } else {
      threads.emplace_back([client, port, &stop] {
        TStreamClient stream(port);
        client->Run(
            [&](const TlynBytes& aRequest, TlynBytes& aAnswer) {
              if (!stream.Send(aRequest)) return false;
              aAnswer = stream.Read(20);
              if (aAnswer.size() != 20) return false;
              const std::vector<uint8_t> rest = stream.Read((aAnswer[2] << 8) | aAnswer[3]);
              aAnswer.insert(aAnswer.end(), rest.begin(), rest.end());
              return true;
            },
            stop);
      });
    }
  }

  // Changes until every client has had its share of answers across many changes, each change
  // published whole (SetSTUNOptions) or as a single setter that no answer shows (the rate limit,
  // the shared secrets).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  uint32_t generation = 0;
  auto enough = [&] {
    for (const auto& client : clients)
      if (client->Answers.load() < 150) return false;
    return generation >= 300;
  };
  while (!enough() && std::chrono::steady_clock::now() < deadline) {
    ++generation;
    server.SetSTUNOptions(OptionsOf(generation).get());
    server.STUNOptions()->RateLimit()->SetErrorAnswers(generation % 2 ? 1000000 : 0);
    server.STUNOptions()->Authentication()->LongTermCredentials()->SharedSecret()->SetSecrets(
        {"secret" + std::to_string(generation)});
    // Long enough for a client to answer a challenge while its realm is still the current one.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop.store(true);
  for (std::thread& thread : threads)
    thread.join();
  server.SetActive(false);

  EXPECT_TRUE(enough()) << "the clients were not answered in time";
  std::set<std::string> kinds;
  for (const auto& client : clients) {
    for (const std::string& fault : client->Faults)
      ADD_FAILURE() << fault;
    EXPECT_LT(client->Lost, client->Answers.load() / 10 + 5);
    const std::set<std::string> seen = client->Kinds();
    kinds.insert(seen.begin(), seen.end());
  }
  EXPECT_TRUE(exceptions.empty()) << exceptions.front();
  // Each kind of options was met while requests were in flight.
  for (const char* kind : {"success", "authenticated", "401", "300"})
    EXPECT_EQ(kinds.count(kind), 1u) << kind;
  // What a change of options leaves behind: the getters return what was set last.
  EXPECT_EQ(server.STUNOptions()->RateLimit()->ErrorAnswers(), generation % 2 ? 1000000u : 0u);
  EXPECT_EQ(server.STUNOptions()->Software(), generation % 2 == 0);
}

} // namespace
} // namespace lyn::test
