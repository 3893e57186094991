// Pairing a device through the database with a one-time code (crypto/pairing_offer.hpp has the
// record and its cryptography). The device that holds the key publishes an offer at
// /sessions/{uid}/_pairing/{offer id}, shows the code, and waits until the offer is taken (the new
// device writes its acknowledgement into it), removed by someone else, or expired, then removes
// it. The new device takes the offer by the code, checks the key against the account's
// `_encryption`, saves the key and writes the acknowledgement.
//
// The code is the secret: it never goes into a log line, an error text or the database.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "crypto/account_key.hpp"
#include "crypto/pairing_offer.hpp"
#include "platform/async.hpp"
#include "platform/branch_client.hpp"
#include "platform/result.hpp"

namespace farwick {

inline constexpr const char* kPairingNode = "_pairing";

// Said where an offer disappeared without a device's acknowledgement.
inline constexpr const char* kOfferRemovedText =
    "The offer was removed before any device acknowledged it: no device was paired.";

struct PairingTiming {
  std::chrono::milliseconds lifetime{kPairingLifetimeMs};  // from publishing to expiry
  std::chrono::milliseconds poll{1000};                    // how often a waiting offer is looked at
};

struct MadeOffer {
  std::string code;      // "XXXX-XXXX-…" (the secret itself: shown to the person, nowhere else)
  std::string offer_id;  // its record's key under _pairing
  std::string key_id;    // of the key it hands over
  std::int64_t expires_ms = 0;
  std::string taken_mark;  // what the device that takes it writes (pairing_taken_mark)
};

// The key this device may offer: its own (from `folder`), when the account publishes that very key
// or none. Refused, saying what to do, when it has none or the account has moved to another key
// (a device paired with it would refuse it anyway).
Task<Result<AccountKeys>> key_to_offer(BranchClient& branch, std::filesystem::path folder);

// Makes a one-time secret, wraps `keys` under it for the account and writes the offer (expiring
// `timing.lifetime` from now, by this device's clock).
Task<Result<MadeOffer>> publish_pairing_offer(BranchClient& branch, const AccountKeys& keys, PairingTiming timing);

enum class OfferEnd {
  Taken,      // a device acknowledged it: it has the key
  Removed,    // gone without an acknowledgement: no device is known to have paired
  Expired,    // nobody took it in time
  Cancelled,  // the wait was cancelled (Ctrl-C, "Cancel" on the page)
};

// Looks at the offer every `timing.poll` until it is acknowledged, gone or past its expiry, then
// removes it. A
// cancellation through the coroutine's cancellation slot ends the wait too: the offer is removed
// all the same and Cancelled is given. A read that fails is tried again at the next look; only a
// failed removal is an error (the offer stays until it expires; it opens with the code only).
Task<Result<OfferEnd>> see_offer_through(BranchClient& branch, MadeOffer offer, PairingTiming timing);

// Removes the offer now (a missing one counts as removed).
Task<Result<void>> withdraw_pairing_offer(BranchClient& branch, std::string offer_id);

struct TakenKey {
  std::string key_id;
  std::string fingerprint;  // key_fingerprint(key_id): "Paired (key XXXX-XXXX)"
  bool offer_left = false;  // the key is saved but the acknowledgement could not be written (the offer expires)
};

// Takes the offer the typed code names: reads it, opens it (its expiry by this device's clock),
// checks its key id against `_encryption` when the account publishes one, saves the key in `folder`
// (e2e-key.json, owner-only) for this account and writes the acknowledgement into the offer. Errors change nothing here
// nor in the database, and never repeat the code:
//   Invalid       not a pairing code, or an offer this program cannot read
//   Refused       no offer with this code (mistyped, already used, or withdrawn)
//   Expired       the offer is past its time
//   NotAuthentic  the offer does not open with the code, or its key is not the account's
Task<Result<TakenKey>> take_pairing_offer(BranchClient& branch, std::string typed_code, std::filesystem::path folder);

}  // namespace farwick
