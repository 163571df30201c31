// Codec timings: reading a request with its FINGERPRINT and integrity checks, and writing the
// server's usual Binding success response. Each operation also exists as a non-inlined
// function so that callgrind can count its instructions per call (see docs/performance.md).
#include "lynSTUN_Classes.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

using namespace lyn;

namespace {

const TlynBytes cTid = {0xB7, 0xE7, 0xA7, 0x01, 0xBC, 0x34, 0xD6, 0x86, 0xFA, 0x87, 0xDF, 0xAE};

TlynBytes LoadVector(const char* aName) {
  std::ifstream f(std::string(LYN_VECTORS_DIR) + "/" + aName, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "cannot open %s\n", aName);
    std::exit(1);
  }
  return TlynBytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

const TlynBytes& Sample21() {
  static const TlynBytes bytes = LoadVector("rfc5769-2.1-request.bin");
  return bytes;
}

const TlynBytes& Sample24() {
  static const TlynBytes bytes = LoadVector("rfc5769-2.4-long-term-request.bin");
  return bytes;
}

} // namespace

// One read of the 2.1 sample: header, SOFTWARE, two unknown attributes, USERNAME,
// MESSAGE-INTEGRITY (key from the key event) and FINGERPRINT.
__attribute__((noinline)) bool ReadSample21Once(const TlynBytes& aBytes) {
  static const TlynBytes key = StringToUTF8Bytes("VOkJxbRl1RmTxUk/WvJxBt");
  TlynSTUN_Message m;
  m.OnRequestMessageIntegrityKey = [](TObject*, const std::string&, TlynBytes& Key) { Key = key; };
  m.Read(aBytes);
  return m.Fingerprint() == stfsFingerprintValid &&
         m.MessageIntegrity() == stisMessageIntegrityValid;
}

// One read of the 2.4 sample: long-term MESSAGE-INTEGRITY, key = MD5 of user:realm:password.
__attribute__((noinline)) bool ReadSample24Once(const TlynBytes& aBytes) {
  TlynSTUN_Message m;
  m.OnRequestMessageIntegrityPassword = [](TObject*, const std::string&, const std::string&,
                                           std::string& Password) { Password = "TheMatrIX"; };
  m.Read(aBytes);
  return m.MessageIntegrity() == stisMessageIntegrityValid;
}

// One Binding success response as the server composes it.
__attribute__((noinline)) TlynBytes WriteBindingSuccessOnce() {
  TlynSTUN_Message m;
  TlynSTUN_Header* h = m.Header();
  h->SetMessageType_Class(stmcResponseSuccess);
  h->SetMessageType_Method(stmmBinding);
  h->SetMagicCookie(cSTUN_MagicCookie);
  h->SetTransactionId(cTid);
  TlynSTUN_AttributeList* list = m.Attributes();
  auto* mapped = list->Add(std::make_unique<TlynSTUN_Attribute_XOR_MAPPED_ADDRESS>());
  mapped->SetTransactionId(cTid);
  mapped->SetFamily(1);
  mapped->SetPort(32853);
  mapped->SetAddress("192.0.2.1");
  auto* origin = list->Add(std::make_unique<TlynSTUN_Attribute_RESPONSE_ORIGIN>());
  origin->SetFamily(1);
  origin->SetPort(3478);
  origin->SetAddress("10.0.0.1");
  auto* source = list->Add(std::make_unique<TlynSTUN_Attribute_SOURCE_ADDRESS>());
  source->SetFamily(1);
  source->SetPort(3478);
  source->SetAddress("10.0.0.1");
  list->Add(std::make_unique<TlynSTUN_Attribute_SOFTWARE>())->SetSoftware("Velmora 4.5.0");
  m.SetFingerprint(stfsFingerprintValid);
  return m.Write();
}

static void BM_ReadSample21(benchmark::State& state) {
  const TlynBytes& bytes = Sample21();
  if (!ReadSample21Once(bytes)) state.SkipWithError("sample 2.1 does not verify");
  for (auto _ : state)
    benchmark::DoNotOptimize(ReadSample21Once(bytes));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_ReadSample21);

static void BM_ReadSample24LongTerm(benchmark::State& state) {
  const TlynBytes& bytes = Sample24();
  if (!ReadSample24Once(bytes)) state.SkipWithError("sample 2.4 does not verify");
  for (auto _ : state)
    benchmark::DoNotOptimize(ReadSample24Once(bytes));
}
BENCHMARK(BM_ReadSample24LongTerm);

static void BM_WriteBindingSuccess(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(WriteBindingSuccessOnce());
}
BENCHMARK(BM_WriteBindingSuccess);

BENCHMARK_MAIN();
