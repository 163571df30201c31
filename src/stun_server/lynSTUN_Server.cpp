// The option tree and the nonce queue of the STUN server.
#include "lynSTUN_Server.h"

#include "lynBase_Helpers.h"
#include "lynIdAddressText.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace lyn {

// ---------------------------------------------------------------------------------------------
// Option tree

void TlynSTUNServer_AlternateServer::Assign(const TPersistent* Source) {
  // Copies every field from another alternate-server object and then calls Changed once, so one
  // notice follows the whole copy; a source of any other type goes to the base class's Assign
  // instead.
  if (const auto* source = dynamic_cast<const TlynSTUNServer_AlternateServer*>(Source)) {
    FEnabled = source->FEnabled;
    FIPAddress = source->FIPAddress;
    FPort = source->FPort;
    FFamily = source->FFamily;
    FDomain = source->FDomain;
    Changed();
    return;
  }
  TPersistent::Assign(Source);
}

// The two sub-objects are made here and adopted once, and they are never replaced afterwards:
// Assign and the setters copy into them, so their addresses stay the same for the lifetime of this
// object.
TlynSTUNServer_BindingAttributes_Options::TlynSTUNServer_BindingAttributes_Options()
    : FAlternateServer(std::make_unique<TlynSTUNServer_AlternateServer>()),
      FNATDiscovery(std::make_unique<TlynSTUNServer_NATDiscovery_Options>()) {
  Adopt(*FAlternateServer);
  Adopt(*FNATDiscovery);
}

TlynSTUNServer_BindingAttributes_Options::~TlynSTUNServer_BindingAttributes_Options() = default;

void TlynSTUNServer_BindingAttributes_Options::Assign(const TPersistent* Source) {
  // The copy is reported once, whole.
  TUpdate update(*this);
  if (const auto* source = dynamic_cast<const TlynSTUNServer_BindingAttributes_Options*>(Source)) {
    FResponseOrigin = source->FResponseOrigin;
    FSourceAddress = source->FSourceAddress;
    FOtherAddress = source->FOtherAddress;
    // The children copy through their own Assign, so the Changed each one calls falls inside the
    // update opened above and is reported together with this object's fields.
    FAlternateServer->Assign(source->FAlternateServer.get());
    FNATDiscovery->Assign(source->FNATDiscovery.get());
    Changed();
    return;
  }
  TPersistent::Assign(Source);
}

// Copies aValue into the owned object instead of keeping the caller's pointer, so the caller keeps
// ownership of aValue.
void TlynSTUNServer_BindingAttributes_Options::SetNATDiscovery(
    const TlynSTUNServer_NATDiscovery_Options* aValue) {
  FNATDiscovery->Assign(aValue);
}

// Tries IPv4 text first and IPv6 text only when that fails; Length tells which one matched (4 or
// 16) and stays 0 when neither did, which is also the result returned.
bool ParseIPLiteral(const std::string& aText, TlynIPLiteral& aAddress) {
  aAddress.Length = 0;
  uint8_t v4[4];
  if (TextToIPv4(aText, v4)) {
    std::memcpy(aAddress.Bytes, v4, sizeof v4);
    aAddress.Length = 4;
  } else if (TextToIPv6(aText, aAddress.Bytes)) {
    aAddress.Length = 16;
  }
  return aAddress.Length != 0;
}

void TlynSTUNServer_NATDiscovery_Options::Assign(const TPersistent* Source) {
  if (const auto* source = dynamic_cast<const TlynSTUNServer_NATDiscovery_Options*>(Source)) {
    FEnabled = source->FEnabled;
    FPrimaryIP = source->FPrimaryIP;
    FAlternateIP = source->FAlternateIP;
    FPrimaryPort = source->FPrimaryPort;
    FAlternatePort = source->FAlternatePort;
    FAdvertisedPrimaryIP = source->FAdvertisedPrimaryIP;
    FAdvertisedAlternateIP = source->FAdvertisedAlternateIP;
    Changed();
    return;
  }
  TPersistent::Assign(Source);
}

// Returns an empty string when the NAT discovery options are usable; otherwise it returns the text
// of the first problem, checked in this order: parse, family, equality, wildcard, ports,
// advertised addresses.
std::string TlynSTUNServer_NATDiscovery_Options::CheckText() const {
  TlynIPLiteral primary;
  TlynIPLiteral alternate;
  if (!ParseIPLiteral(FPrimaryIP, primary))
    return "the primary address '" + FPrimaryIP + "' is not an IPv4 or IPv6 address";
  if (!ParseIPLiteral(FAlternateIP, alternate))
    return "the alternate address '" + FAlternateIP + "' is not an IPv4 or IPv6 address";
  // The family is judged by byte length: an IPv4 primary with an IPv6 alternate gives lengths 4
  // and 16 and stops here.
  if (primary.Length != alternate.Length)
    return "the primary and the alternate address are of different families";
  if (primary == alternate) return "the primary and the alternate address are the same";
  // A wildcard binding would overlap the other address's bindings on the same port.
  const uint8_t zero[16] = {};
  // Only Length bytes are compared against the zeros, so an IPv4 literal is tested on its 4 bytes
  // alone.
  if (std::memcmp(primary.Bytes, zero, primary.Length) == 0 ||
      std::memcmp(alternate.Bytes, zero, alternate.Length) == 0)
    return "the addresses must not be wildcard addresses";
  if (FPrimaryPort == 0 || FAlternatePort == 0) return "the ports must not be 0";
  if (FPrimaryPort == FAlternatePort) return "the primary and the alternate port are the same";
  // The advertised addresses are optional: an empty text is skipped, but a non-empty one must
  // parse and must be of the primary address's family.
  const std::string* advertised[] = {&FAdvertisedPrimaryIP, &FAdvertisedAlternateIP};
  for (const std::string* text : advertised) {
    if (text->empty()) continue;
    TlynIPLiteral address;
    if (!ParseIPLiteral(*text, address))
      return "the advertised address '" + *text + "' is not an IPv4 or IPv6 address";
    if (address.Length != primary.Length)
      return "the advertised address '" + *text + "' is of another family than the addresses";
  }
  return "";
}

void TlynSTUNServer_BindingAttributes_Options::SetAlternateServer(
    const TlynSTUNServer_AlternateServer* aValue) {
  FAlternateServer->Assign(aValue);
}

// Same pattern as the other option nodes: the children are made and adopted once, and later copies
// go into them.
TlynSTUNServer_Authentication_LongTermCredentials::
    TlynSTUNServer_Authentication_LongTermCredentials()
    : FSharedSecret(std::make_unique<TlynSTUNServer_Authentication_SharedSecret>()),
      FStatelessNonce(std::make_unique<TlynSTUNServer_Authentication_StatelessNonce>()) {
  Adopt(*FSharedSecret);
  Adopt(*FStatelessNonce);
}

TlynSTUNServer_Authentication_LongTermCredentials::
    ~TlynSTUNServer_Authentication_LongTermCredentials() = default;

void TlynSTUNServer_Authentication_LongTermCredentials::Assign(const TPersistent* Source) {
  // The copy is reported once, whole.
  TUpdate update(*this);
  if (const auto* source =
          dynamic_cast<const TlynSTUNServer_Authentication_LongTermCredentials*>(Source)) {
    FStaleNonce = source->FStaleNonce;
    FEnabled = source->FEnabled;
    FRealm = source->FRealm;
    FMaxNonces = source->FMaxNonces;
    FSharedSecret->Assign(source->FSharedSecret.get());
    FStatelessNonce->Assign(source->FStatelessNonce.get());
    Changed();
    return;
  }
  TPersistent::Assign(Source);
}

void TlynSTUNServer_Authentication_LongTermCredentials::SetSharedSecret(
    const TlynSTUNServer_Authentication_SharedSecret* aValue) {
  FSharedSecret->Assign(aValue);
}

void TlynSTUNServer_Authentication_LongTermCredentials::SetStatelessNonce(
    const TlynSTUNServer_Authentication_StatelessNonce* aValue) {
  FStatelessNonce->Assign(aValue);
}

void TlynSTUNServer_Authentication_ShortTermCredentials::Assign(const TPersistent* Source) {
  if (const auto* source =
          dynamic_cast<const TlynSTUNServer_Authentication_ShortTermCredentials*>(Source)) {
    FEnabled = source->FEnabled;
    Changed();
    return;
  }
  TPersistent::Assign(Source);
}

// The long-term and short-term credential objects are owned for the life of this object; the
// setters below copy into them.
TlynSTUNServer_Authentication::TlynSTUNServer_Authentication()
    : FLongTermCredentials(std::make_unique<TlynSTUNServer_Authentication_LongTermCredentials>()),
      FShortTermCredentials(
          std::make_unique<TlynSTUNServer_Authentication_ShortTermCredentials>()) {
  Adopt(*FLongTermCredentials);
  Adopt(*FShortTermCredentials);
}

TlynSTUNServer_Authentication::~TlynSTUNServer_Authentication() = default;

void TlynSTUNServer_Authentication::Assign(const TPersistent* Source) {
  // The copy is reported once, whole.
  TUpdate update(*this);
  if (const auto* source = dynamic_cast<const TlynSTUNServer_Authentication*>(Source)) {
    FLongTermCredentials->Assign(source->FLongTermCredentials.get());
    FShortTermCredentials->Assign(source->FShortTermCredentials.get());
    FEnabled = source->FEnabled;
    Changed();
    return;
  }
  TPersistent::Assign(Source);
}

void TlynSTUNServer_Authentication::SetLongTermCredentials(
    const TlynSTUNServer_Authentication_LongTermCredentials* aValue) {
  FLongTermCredentials->Assign(aValue);
}

void TlynSTUNServer_Authentication::SetShortTermCredentials(
    const TlynSTUNServer_Authentication_ShortTermCredentials* aValue) {
  FShortTermCredentials->Assign(aValue);
}

// The root of the option tree owns its three subtrees; TlynPlainBindingProfile and the server read
// from them.
TlynSTUNServer_Options::TlynSTUNServer_Options()
    : FAuthentication(std::make_unique<TlynSTUNServer_Authentication>()),
      FBindingAttributes(std::make_unique<TlynSTUNServer_BindingAttributes_Options>()),
      FRateLimit(std::make_unique<TlynSTUNServer_RateLimit_Options>()) {
  Adopt(*FAuthentication);
  Adopt(*FBindingAttributes);
  Adopt(*FRateLimit);
}

TlynSTUNServer_Options::~TlynSTUNServer_Options() = default;

void TlynSTUNServer_Options::Assign(const TPersistent* Source) {
  // The copy is reported once, whole.
  TUpdate update(*this);
  // Any source that is no TlynSTUN_Options fails here.
  TlynSTUN_Options::Assign(Source);
  // The server-specific part is copied only when the source is a server options object, after the
  // inherited options have been taken.
  if (const auto* source = dynamic_cast<const TlynSTUNServer_Options*>(Source)) {
    FAuthentication->Assign(source->FAuthentication.get());
    FBindingAttributes->Assign(source->FBindingAttributes.get());
    FRateLimit->Assign(source->FRateLimit.get());
    FClassicRequests = source->FClassicRequests;
    FFingerprintAsRequested = source->FFingerprintAsRequested;
    FSilentUnserved = source->FSilentUnserved;
    FErrorReasons = source->FErrorReasons;
  }
}

void TlynSTUNServer_Options::SetRateLimit(const TlynSTUNServer_RateLimit_Options* aValue) {
  FRateLimit->Assign(aValue);
}

// Copies through the getters and setters rather than the fields, so whatever the setters apply to
// a value applies to the copy too.
void TlynSTUNServer_RateLimit_Options::Assign(const TPersistent* Source) {
  // The copy is reported once, whole.
  TUpdate update(*this);
  if (const auto* source = dynamic_cast<const TlynSTUNServer_RateLimit_Options*>(Source)) {
    SetErrorAnswers(source->ErrorAnswers());
    SetSources(source->Sources());
    SetReflectionBudget(source->ReflectionBudget());
    SetReflectionBudgetPrefix(source->ReflectionBudgetPrefix());
    SetDestinations(source->Destinations());
    Changed();
    return;
  }
  TPersistent::Assign(Source);
}

void TlynSTUNServer_Options::SetAuthentication(const TlynSTUNServer_Authentication* aValue) {
  FAuthentication->Assign(aValue);
}

void TlynSTUNServer_Options::SetBindingAttributes(
    const TlynSTUNServer_BindingAttributes_Options* aValue) {
  FBindingAttributes->Assign(aValue);
}

// ---------------------------------------------------------------------------------------------
// TlynSTUNNoncesQueue

namespace {
// Below this many milliseconds since the last purge, issuing a nonce purges nothing.
constexpr uint64_t cNoncePurgeInterval = 1000;
} // namespace

// The queue owns its items: Compact and the base class free the ones that leave.
TlynSTUNNoncesQueue::TlynSTUNNoncesQueue() {
  SetOwnObjects(true);
  // Every nonce is a new object; the duplicate scan of the thread list would cost a pass over
  // all entries per nonce.
  SetDuplicates(dupAccept);
}

// The index is emptied before the items are freed, because its keys view the items' ID strings;
// FRebuilding makes ItemRemoved skip the index while Clear runs.
TlynSTUNNoncesQueue::~TlynSTUNNoncesQueue() {
  // Free the items here, while this class still exists; the index has no use any more.
  TlynLock lock(FLock);
  FRebuilding = true;
  FIndex.clear();
  Clear();
}

// Every expiry tick of the queue is read through this one method, under FLock, in AddNonce,
// GetNonceState and PurgeExpired.
uint64_t TlynSTUNNoncesQueue::GetTick() const {
  return GetTickCount64();
}

// Builds the item (ID, realm, wall-clock expiry) outside the lock and sets its tick expiry under
// the lock. A StaleNonce of 600 gives now + 600000 ms; a StaleNonce of 0 or below gives now, which
// GetNonceState already reports as stale.
std::string TlynSTUNNoncesQueue::AddNonce(const std::string& aRealm) {
  const int32_t staleNonce = StaleNonce();
  auto item = std::make_unique<TlynSTUNNonceItem>();
  item->SetID(NewGuidText());
  item->SetRealm(aRealm);
  item->SetExpires(NowDateTime() + staleNonce * cOneSecond);
  std::string nonce = item->ID();

  TlynLock lock(FLock);
  const uint64_t now = GetTick();
  item->SetExpiresTick(staleNonce > 0 ? now + static_cast<uint64_t>(staleNonce) * 1000u : now);
  // With the last purge at tick 5000 and now at 6001 the gap is 1001, so a purge is due; Compact
  // still runs only if some nonce may have expired or the queue is full. A MaxNonces below 1
  // counts as 1.
  const bool purgeDue = GetTickDiff64(FLastPurgeTick, now) > cNoncePurgeInterval;
  const int32_t maxNonces = std::max<int32_t>(MaxNonces(), 1);
  if ((purgeDue && now >= FEarliestExpiry) || FList.Count() >= maxNonces) Compact(now);
  if (purgeDue) FLastPurgeTick = now;
  // The unique_ptr lets go only after Add returns, so an exception in Add frees the item instead
  // of leaking it.
  Add(item.get());
  item.release();
  return nonce;
}

// A nonce stays valid while its tick expiry is strictly later than now. A stale nonce is removed
// and freed on the first query, so asking again returns stnsNonceUnknown.
TlynStunNonceState TlynSTUNNoncesQueue::GetNonceState(const std::string& aNonce) {
  // Lookup, expiry test and removal are one step towards other threads.
  TlynLock lock(FLock);
  auto* item = static_cast<TlynSTUNNonceItem*>(FindItem(aNonce));
  if (!item) return stnsNonceUnknown;
  if (item->ExpiresTick() > GetTick()) return stnsNonceValid;
  FList.Remove(item);
  FreeRemovedItem(item);
  return stnsNonceStaled;
}

// Restarts the purge interval even when nothing can have expired yet; returns the number of nonces
// removed.
int TlynSTUNNoncesQueue::PurgeExpired() {
  TlynLock lock(FLock);
  const uint64_t now = GetTick();
  FLastPurgeTick = now;
  return now >= FEarliestExpiry ? Compact(now) : 0;
}

// Splits the list into expired and live items, drops the oldest live ones when the queue is full,
// rebuilds the list from the survivors and returns how many left.
int TlynSTUNNoncesQueue::Compact(uint64_t aNow) {
  const int count = FList.Count();
  std::vector<TlynSTUNNonceItem*> keep;
  keep.reserve(static_cast<size_t>(count));
  std::unordered_set<TlynSTUNNonceItem*> gone;
  for (void* entry : FList) {
    auto* item = static_cast<TlynSTUNNonceItem*>(entry);
    if (item->ExpiresTick() <= aNow)
      gone.insert(item);
    else
      keep.push_back(item);
  }
  // Full of live nonces: drop the oldest, with some room to spare so that the next nonces do not
  // each pay for a pass over the whole queue.
  const size_t maxNonces = static_cast<size_t>(std::max<int32_t>(MaxNonces(), 1));
  // For MaxNonces 1000 the target is 1000 - 1 - 31 = 968, so a full queue of 1000 live nonces
  // loses its first 32; with MaxNonces 1 the target is 0 and every live nonce goes. The test above
  // keeps the subtraction in the loop from going below zero.
  if (keep.size() >= maxNonces) {
    const size_t target = maxNonces - 1 - maxNonces / 32;
    for (size_t i = 0; i < keep.size() - target; ++i)
      gone.insert(keep[i]);
  }

  uint64_t earliest = UINT64_MAX;
  // With nothing to remove, only the earliest expiry is recomputed; an empty list leaves
  // UINT64_MAX, so no purge runs until ItemAdded lowers it.
  if (gone.empty()) {
    for (TlynSTUNNonceItem* item : keep)
      earliest = std::min(earliest, item->ExpiresTick());
    FEarliestExpiry = earliest;
    return 0;
  }

  // Rebuild the entries from the survivors without touching the index; the leaving entries are
  // taken out of it afterwards, while their items are still alive.
  std::vector<TlynSTUNNonceItem*> leaving;
  leaving.reserve(static_cast<size_t>(count) - keep.size() + gone.size());
  for (void* entry : FList)
    if (gone.count(static_cast<TlynSTUNNonceItem*>(entry)))
      leaving.push_back(static_cast<TlynSTUNNonceItem*>(entry));
  // While FRebuilding is set, ItemAdded and ItemRemoved skip the index, so Clear and the re-adds
  // leave it unchanged. The flag is reset before an exception is rethrown.
  FRebuilding = true;
  try {
    FList.Clear();
    for (TlynSTUNNonceItem* item : keep) {
      // Skips the live items trimmed above, which are in both keep and gone.
      if (gone.count(item)) continue;
      FList.Add(item);
      earliest = std::min(earliest, item->ExpiresTick());
    }
  } catch (...) {
    FRebuilding = false;
    throw;
  }
  FRebuilding = false;
  FEarliestExpiry = earliest;
  // The leaving items are taken out of the index after the rebuild but before they are deleted:
  // IndexRemove reads each item's ID, which the index keys view, and it searches the rebuilt list
  // for a successor, so a leaving duplicate is never picked.
  for (TlynSTUNNonceItem* item : leaving)
    IndexRemove(item);
  if (OwnObjects())
    for (TlynSTUNNonceItem* item : gone)
      delete item;
  return static_cast<int>(leaving.size());
}

// Only TlynSTUNNonceItem objects get in, which is what the static_casts to that type elsewhere in
// this class rely on.
void TlynSTUNNoncesQueue::AddItem(TlynQueueItemBase* aItem) {
  if (!dynamic_cast<TlynSTUNNonceItem*>(aItem))
    throw EArgumentException(
        Format("%s holds TlynSTUNNonceItem objects only", ClassName().c_str()));
  TlynQueueBase::AddItem(aItem);
}

// Lowers FEarliestExpiry to the new item's expiry, so the purge test in AddNonce and PurgeExpired
// sees it.
void TlynSTUNNoncesQueue::ItemAdded(TlynQueueItemBase* aItem) {
  if (FRebuilding || !aItem) return;
  IndexAdd(aItem);
  FEarliestExpiry =
      std::min(FEarliestExpiry, static_cast<TlynSTUNNonceItem*>(aItem)->ExpiresTick());
}

void TlynSTUNNoncesQueue::ItemRemoved(TlynQueueItemBase* aItem) {
  if (FRebuilding || !aItem) return;
  IndexRemove(aItem);
}

// For a repeated ID this returns the entry the index holds as First, the earliest one in list
// order.
TlynQueueItemBase* TlynSTUNNoncesQueue::FindItem(const std::string& aID) {
  const auto it = FIndex.find(std::string_view(aID));
  return it == FIndex.end() ? nullptr : it->second.First;
}

// A repeated ID only raises the count; the key keeps viewing the first item's ID string, so that
// item must stay alive as long as the key.
void TlynSTUNNoncesQueue::IndexAdd(TlynQueueItemBase* aItem) {
  const auto [it, inserted] =
      FIndex.try_emplace(std::string_view(aItem->ID()), TIndexEntry{aItem, 1u});
  if (!inserted) ++it->second.Count;
}

// An ID that is not in the index is ignored; the last entry of an ID erases the key, and any entry
// other than First only lowers the count.
void TlynSTUNNoncesQueue::IndexRemove(TlynQueueItemBase* aItem) {
  const auto it = FIndex.find(std::string_view(aItem->ID()));
  if (it == FIndex.end()) return;
  const uint32_t remaining = it->second.Count - 1;
  if (remaining == 0) {
    FIndex.erase(it);
    return;
  }
  if (it->second.First != aItem) {
    it->second.Count = remaining;
    return;
  }
  // The first entry of a repeated ID left: the next one in list order takes its place, and the
  // key must view the ID of an entry that stays.
  const std::string& id = aItem->ID();
  TlynQueueItemBase* next = nullptr;
  for (void* entry : FList) {
    auto* item = static_cast<TlynQueueItemBase*>(entry);
    if (item && item->ID() == id) {
      next = item;
      break;
    }
  }
  FIndex.erase(it);
  if (next) FIndex.try_emplace(std::string_view(next->ID()), TIndexEntry{next, remaining});
}

} // namespace lyn
