// The account's one VAPID key, which every computer signs with so that every phone's subscription
// (made with its public key) takes pushes from any of them. The first computer that needs it
// makes it and writes it with a compare-and-set, so two computers never make two; later ones read
// it. With the account key the private half is sealed at its place; without one it is readable by
// whoever reads the branch (who could then send notifications to the account's devices, nothing
// more). A key once read is kept for the process.
#pragma once

#include "crypto/branch_texts.hpp"
#include "crypto/p256_key.hpp"
#include "platform/async.hpp"
#include "platform/branch_client.hpp"
#include "platform/result.hpp"

namespace farwick {

// The key as it is on the branch, made and written when there is none. NotAuthentic when the
// record is sealed under another key (or plain while this computer seals), so no second key ever
// replaces one phones subscribed with.
Task<Result<P256Key>> account_vapid_key(BranchClient& db, const BranchTexts& texts);

// Whether this process holds the account's key already.
bool vapid_key_known(const BranchAccount& account);

// Forgets the keys kept for the process (tests that start over with a fresh branch).
void forget_vapid_keys();

}  // namespace farwick
