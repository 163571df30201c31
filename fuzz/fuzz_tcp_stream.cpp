// The receiving side of a TCP connection: a PROXY header (when the first input byte says one is
// expected) and STUN messages cut out of a byte stream. The stream is read once whole and once
// split at points the first byte seeds; both readings must give the same header, the same
// messages and the same verdict, every message must be a well-formed frame within the limit,
// and the reader never keeps more than a header's or a message's worth.
//   bit 0      a PROXY header is expected (the connection comes from a trusted balancer)
//   bit 1      a small message limit (64 bytes) instead of 8192
//   bits 2-7   seed of the split points
#include "lynTCP_Framing.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace lyn;

struct TReading {
  std::vector<std::string> Events; // "H<source>" for a header, "M<bytes>" for a message
  int Verdict = TlynStreamReader::rsNeedMore;
};

void Check(bool aCondition) {
  if (!aCondition) std::abort();
}

// Feeds aSize bytes in pieces ending at aCuts (ascending, the last being aSize).
TReading Read(const uint8_t* aData, const std::vector<size_t>& aCuts, bool aProxy,
              size_t aMaxMessage) {
  TReading reading;
  TlynStreamReader reader(aProxy);
  size_t from = 0;
  for (size_t cut : aCuts) {
    // Each piece in a buffer of its own, so a read past it is caught.
    std::vector<uint8_t> piece(aData + from, aData + cut);
    const uint8_t* data = piece.data();
    size_t size = piece.size();
    from = cut;
    while (true) {
      const TlynStreamReader::TStep step = reader.Next(data, size, aMaxMessage);
      Check(reader.Kept() <= (aMaxMessage > cProxyV2MaxSize ? aMaxMessage : cProxyV2MaxSize));
      if (step == TlynStreamReader::rsNeedMore) {
        Check(size == 0);
        break;
      }
      if (step == TlynStreamReader::rsProxyHeader) {
        const TlynProxyHeader& h = reader.ProxyHeader();
        reading.Events.push_back("H" + (h.Local ? std::string("local") : h.Source.Text()));
        continue;
      }
      if (step == TlynStreamReader::rsMessage) {
        const uint8_t* m = reader.Message();
        const size_t n = reader.MessageSize();
        Check(n >= cTCPFrameHeaderSize && n <= aMaxMessage && (m[0] & 0xC0) == 0);
        Check(((static_cast<size_t>(m[2]) << 8) | m[3]) + cTCPFrameHeaderSize == n && n % 4 == 0);
        reading.Events.push_back("M" + std::string(reinterpret_cast<const char*>(m), n));
        continue;
      }
      reading.Verdict = step;
      return reading;
    }
  }
  return reading;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) return 0;
  const bool proxy = (aData[0] & 1) != 0;
  const size_t maxMessage = (aData[0] & 2) ? 64 : 8192;
  uint32_t seed = aData[0] >> 2;
  const uint8_t* stream = aData + 1;
  const size_t size = aSize - 1;

  const TReading whole = Read(stream, {size}, proxy, maxMessage);
  std::vector<size_t> cuts;
  for (size_t at = 0; at < size;) {
    seed = seed * 1103515245u + 12345u;
    at += 1 + (seed >> 16) % 23;
    cuts.push_back(at < size ? at : size);
  }
  if (cuts.empty()) cuts.push_back(0);
  const TReading split = Read(stream, cuts, proxy, maxMessage);
  Check(whole.Events == split.Events);
  Check(whole.Verdict == split.Verdict);
  return 0;
}
