/*
 * Carries an account key from one device to another through an offer record in the database. On
 * the offering side key_to_offer yields the key, publish_pairing_offer wraps it under a fresh
 * secret and writes the record, and see_offer_through polls the record until it ends and then
 * removes it. On the receiving side take_pairing_offer finds the record by the typed code, opens
 * it, saves the key and writes a mark back. The record is all the two sides share: its id and the
 * mark are both derived from the secret, so each side works them out alone.
 */
#include "account/pairing_flow.hpp"

#include <nlohmann/json.hpp>

#include "account/branch_request_error.hpp"
#include "account/encryption_setup.hpp"
#include "crypto/account_key_file.hpp"
#include "crypto/crypto_primitives.hpp"
#include "crypto/pairing_code.hpp"

namespace farwick {
namespace {

// Wall-clock time, because the expiry in an offer is written on one device and compared on
// another; a steady clock has no common starting point between machines.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

DbPath offer_path(const std::string& offer_id) { return DbPath{kPairingNode, offer_id}; }
// The mark is a child of the offer record, so writing it leaves the offer's other fields as they
// are, and removing the offer removes the mark too.
DbPath taken_path(const std::string& offer_id) { return DbPath{kPairingNode, offer_id, kOfferTakenField}; }

// Asks for the state instead of waiting for an exception, since see_offer_through turns throwing
// off before it starts the watch.
Task<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Until the offer is acknowledged, gone or expired, or the wait is cancelled.
Task<OfferEnd> watch_offer(BranchClient& branch, const MadeOffer& offer, PairingTiming timing) {
  for (;;) {
    if (co_await cancelled()) co_return OfferEnd::Cancelled;
    auto reply = co_await branch.get(offer_path(offer.offer_id));
    if (co_await cancelled()) co_return OfferEnd::Cancelled;
    // A read that failed says nothing: the next look may tell. A mark that does not match was not
    // made with the code: only the right one counts.
    if (read_whole(reply)) {
      const auto record = nlohmann::json::parse(reply->body, nullptr, false);
      // The database answers null for a node that does not exist. Text that is not JSON gives a
      // discarded value instead, which is not null, so the loop goes on to another look.
      if (record.is_null()) co_return OfferEnd::Removed;
      if (record.is_object() && record.contains(kOfferTakenField) && record[kOfferTakenField].is_string() &&
          record[kOfferTakenField].get<std::string>() == offer.taken_mark) {
        co_return OfferEnd::Taken;
      }
    }
    // Expiry is tested after the look, so a mark written shortly before the deadline is still
    // seen. The pause is cut to the time left: with 300 ms to go and a poll of 1000 ms it sleeps
    // 300 ms, looks once more and then gives Expired.
    const std::int64_t left = offer.expires_ms - now_ms();
    if (left <= 0) co_return OfferEnd::Expired;
    co_await sleep_for(std::min<std::chrono::milliseconds>(timing.poll, std::chrono::milliseconds(left)));
  }
}

}  // namespace

Task<Result<AccountKeys>> key_to_offer(BranchClient& branch, std::filesystem::path folder) {
  auto keys = local_account_key(folder, branch.account().uid);
  if (!keys) co_return keys.failure();
  if (!keys.value()) {
    co_return Error{"This computer has no key to offer: turn encryption on (`farwick encryption on`) or pair it first "
                    "(`farwick pair join`).",
                    ErrorKind::Refused};
  }
  // A published record that gives Invalid does not block the offer, and neither does an account
  // without one; other failures, such as a failed request, end the call because the comparison
  // could not be made.
  auto published = co_await read_published_key(branch);
  if (!published && published.kind() != ErrorKind::Invalid) co_return published.failure();
  if (published && published.value() && published.value()->key_id != keys.value()->key_id) {
    std::string text("This computer's key (");
    text.append(key_fingerprint(keys.value()->key_id)).append(") is no longer the account's (");
    text.append(key_fingerprint(published.value()->key_id)).append("): pair this computer first (`farwick pair join`).");
    co_return Error{std::move(text), ErrorKind::Refused};
  }
  co_return std::move(*keys.value());
}

Task<Result<MadeOffer>> publish_pairing_offer(BranchClient& branch, const AccountKeys& keys, PairingTiming timing) {
  auto secret = make_pairing_secret();
  if (!secret) co_return secret.failure();
  auto id = pairing_offer_id(*secret);
  if (!id) co_return id.failure();
  auto mark = pairing_taken_mark(*secret);
  if (!mark) {
    wipe(*secret);
    co_return mark.failure();
  }
  // Code, id and mark must all be derived before the secret is wiped below. The expiry is worked
  // out once and goes into both this result and the record, so the watch and the record end at the
  // same moment.
  MadeOffer made{pairing_code(*secret), *id, keys.key_id, now_ms() + timing.lifetime.count(), std::move(*mark)};
  auto offer = make_pairing_offer(keys, *secret, branch.account().uid, made.expires_ms);
  wipe(*secret);
  if (!offer) co_return offer.failure();
  auto reply = co_await branch.put(offer_path(made.offer_id), pairing_offer_json(offer.value()).dump());
  if (!written(reply)) co_return branch_request_error("publish the pairing offer", reply);
  co_return made;
}

Task<Result<OfferEnd>> see_offer_through(BranchClient& branch, MadeOffer offer, PairingTiming timing) {
  // A cancelled wait must still remove the offer: nothing below throws on the cancellation, and
  // the removal runs on a state of its own.
  const bool threw = co_await asio::this_coro::throw_if_cancelled();
  // The previous setting is read before it is changed, so that the caller's choice can be put back
  // once the removal is done.
  co_await asio::this_coro::throw_if_cancelled(false);
  const OfferEnd end = co_await watch_offer(branch, offer, timing);
  co_await asio::this_coro::reset_cancellation_state();
  auto removed = co_await withdraw_pairing_offer(branch, offer.offer_id);
  co_await asio::this_coro::throw_if_cancelled(threw);
  // After Taken the other device already has the key, so a failed removal must not turn the
  // pairing into an error. For the other ends the failure is returned in place of `end`.
  if (!removed && end != OfferEnd::Taken) co_return removed.failure();
  co_return end;
}

Task<Result<void>> withdraw_pairing_offer(BranchClient& branch, std::string offer_id) {
  auto reply = co_await branch.remove(offer_path(offer_id));
  if (!written(reply)) co_return branch_request_error("remove the pairing offer", reply);
  co_return Result<void>{};
}

// Every check that can refuse the offer comes before the key is saved, and the mark is written
// last. The offering side reads the mark as proof that the key has arrived, so writing it any
// earlier could report Taken for a key that was never stored.
Task<Result<TakenKey>> take_pairing_offer(BranchClient& branch, std::string typed_code, std::filesystem::path folder) {
  auto secret = parse_pairing_code(typed_code);
  // The typed text is the secret in another form, so it is wiped whether or not it could be
  // parsed.
  wipe(typed_code);
  if (!secret) co_return Error{"That is not a pairing code: it has 26 letters and digits, like XXXX-XXXX-…",
                               ErrorKind::Invalid};
  auto id = pairing_offer_id(*secret);
  if (!id) {
    wipe(*secret);
    co_return id.failure();
  }
  auto reply = co_await branch.get(offer_path(*id));
  if (!read_whole(reply)) {
    wipe(*secret);
    co_return branch_request_error("read the pairing offer", reply);
  }
  const auto record = nlohmann::json::parse(reply->body, nullptr, false);
  auto mark = pairing_taken_mark(*secret);
  if (!mark) {
    wipe(*secret);
    co_return mark.failure();
  }
  // Taken already (by this code: nobody else can make its mark), and not yet removed by the
  // offering device.
  const bool used = record.is_object() && record.contains(kOfferTakenField) &&
                    record[kOfferTakenField].is_string() && record[kOfferTakenField].get<std::string>() == *mark;
  if (record.is_null() || used) {
    wipe(*secret);
    co_return Error{"No pairing offer has this code: it was mistyped, already used or withdrawn. Make a new one "
                    "with `farwick pair` on a device that has the key.",
                    ErrorKind::Refused};
  }
  auto offer = read_pairing_offer(record);
  if (!offer) {
    wipe(*secret);
    co_return offer.failure();
  }
  auto keys = open_pairing_offer(offer.value(), *secret, branch.account().uid, now_ms());
  // The id and the mark were derived above and the offer has been opened or refused, so nothing
  // further down needs the secret.
  wipe(*secret);
  if (!keys) {
    if (keys.kind() == ErrorKind::Expired) {
      co_return Error{"This pairing code has expired: make a new one with `farwick pair` on a device that has the key.",
                      ErrorKind::Expired};
    }
    co_return keys.failure();
  }
  auto published = co_await read_published_key(branch);
  if (!published && published.kind() != ErrorKind::Invalid) co_return published.failure();
  // Key ids are compared before anything is stored, so a mismatch leaves the folder as it was.
  if (published && published.value() && published.value()->key_id != keys->key_id) {
    co_return Error{"The key offered is not the one this account uses: pair from a device that has the current key.",
                    ErrorKind::NotAuthentic};
  }
  auto saved = save_account_key(folder, branch.account().uid, keys.value());
  if (!saved) co_return saved.failure();
  TakenKey taken{keys->key_id, key_fingerprint(keys->key_id), false};
  // The offering device removes the offer once it sees this.
  auto told = co_await branch.put(taken_path(*id), nlohmann::json(*mark).dump());
  // The key is already saved, so a failed write is reported in the result and not as an error. The
  // offering side then sees no mark and keeps waiting until the offer expires or its wait is
  // cancelled.
  taken.offer_left = !written(told);
  co_return taken;
}

}  // namespace farwick
