/*
 * Gives callers in this process one signing key per account. A call looks in the map first;
 * failing that, it makes a candidate, offers it to the branch in a compare-and-set, and keeps
 * whichever key the branch ends up with. A key found there is opened and checked against its
 * public half before use. The mutex guards the map alone and is not held while the branch is
 * awaited.
 */
#include "daemon/notify/vapid_key_store.hpp"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "crypto/base64url.hpp"
#include "crypto/crypto_primitives.hpp"
#include "platform/branch_schema.hpp"
#include "platform/text.hpp"

namespace farwick {
namespace {

struct Kept {
  std::mutex mu;
  std::map<std::string, P256Key> keys;  // by database address and uid
};
Kept& kept() {
  static Kept k;
  return k;
}

std::string kept_name(const BranchAccount& a) { return a.db_url + "\n" + a.uid; }

// The key a stored record holds, or why it cannot be used.
Result<P256Key> key_of(std::string_view node, const BranchTexts& texts) {
  const auto doc = nlohmann::json::parse(utf8_lossy(node), nullptr, false);
  auto entry = schema::read_vapid(doc);
  if (!entry) return Error{"no VAPID key on the branch", ErrorKind::Invalid};
  auto scalar_text = texts.open(text_field::kVapidConversation, text_field::kVapidMessage, text_field::kVapidPrivate,
                                entry->private_key);
  if (!scalar_text) return scalar_text.failure();
  auto scalar = base64url_decode(*scalar_text);
  // Wiped before the result is looked at, so the failure path wipes it too.
  wipe(*scalar_text);
  if (!scalar) return Error{"the account's VAPID key is not base64url", ErrorKind::Invalid};
  auto key = P256Key::from_private(*scalar);
  wipe(*scalar);
  if (!key) return key.failure();
  // Phones subscribed with the stored public half, so a private half that gives another point
  // would sign with a key they do not expect.
  if (base64url_encode(key->public_point()) != entry->public_key) {
    return Error{"the account's VAPID key does not match its public half", ErrorKind::Invalid};
  }
  return key;
}

}  // namespace

Task<Result<P256Key>> account_vapid_key(BranchClient& db, const BranchTexts& texts) {
  const std::string name = kept_name(db.account());
  {
    std::lock_guard lock(kept().mu);
    if (auto it = kept().keys.find(name); it != kept().keys.end()) co_return it->second;
  }
  // Made before the branch is read, since the compare-and-set needs a body ready to write; dropped
  // if a key is already there.
  auto fresh = P256Key::generate();
  if (!fresh) co_return fresh.failure();
  auto scalar = fresh->private_scalar();
  if (!scalar) co_return scalar.failure();
  std::string scalar_text = base64url_encode(*scalar);
  wipe(*scalar);
  auto stored_private =
      texts.seal(text_field::kVapidConversation, text_field::kVapidMessage, text_field::kVapidPrivate, scalar_text);
  wipe(scalar_text);
  if (!stored_private) co_return stored_private.failure();
  const std::string written_body =
      schema::vapid_record(base64url_encode(fresh->public_point()), *stored_private).dump();

  CasChange change;
  // Capturing by reference works because this coroutine awaits the compare-and-set, which keeps
  // written_body alive meanwhile.
  change.compute = [&](std::string_view node) -> Task<CasStep> {
    // Any key already there stays, usable here or not: phones subscribed with it.
    if (schema::read_vapid(nlohmann::json::parse(utf8_lossy(node), nullptr, false))) co_return CasStep::leave();
    co_return CasStep::write(written_body);
  };
  change.landed = [written_body](std::string_view node) {
    // Compared as parsed JSON, so spacing and member order make no difference.
    return nlohmann::json::parse(utf8_lossy(node), nullptr, false) == nlohmann::json::parse(written_body);
  };
  CasOutcome outcome = co_await db.compare_and_set(schema::vapid(), std::move(change));
  Result<P256Key> key = Error{"no VAPID key", ErrorKind::Failed};
  switch (outcome.kind) {
    case CasOutcome::Kind::Written: key = std::move(*fresh); break;
    // key_of can fail here, as when the record does not open with these texts; nothing is kept
    // then, so the next call tries again.
    case CasOutcome::Kind::Left: key = key_of(outcome.node, texts); break;
    case CasOutcome::Kind::KeptChanging:
      co_return Error{"the account's VAPID key kept changing while it was read", ErrorKind::Failed};
    case CasOutcome::Kind::ReadFailed:
    case CasOutcome::Kind::WriteFailed: co_return outcome.error;
  }
  if (!key) co_return key.failure();
  std::lock_guard lock(kept().mu);
  // Two first calls at once can both get here, and the later one assigns over the earlier.
  kept().keys.insert_or_assign(name, *key);
  co_return key;
}

bool vapid_key_known(const BranchAccount& account) {
  // Looks at the map alone: false means no key is held here, not that the account has none.
  std::lock_guard lock(kept().mu);
  return kept().keys.count(kept_name(account)) > 0;
}

void forget_vapid_keys() {
  std::lock_guard lock(kept().mu);
  kept().keys.clear();
}

}  // namespace farwick
