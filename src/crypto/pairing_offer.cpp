/*
 * Seals an account key under a one-time secret and opens it again on another device. The secret
 * alone yields the record's id, the wrapping key and the acknowledgement, each through HKDF with
 * its own label, so both devices compute the same values without exchanging them. Making and
 * opening must build identical associated data, or the GCM tag does not match. A record passes
 * through read_pairing_offer for its shape and then open_pairing_offer for its expiry and
 * authenticity.
 */
#include "crypto/pairing_offer.hpp"

#include <cstdint>
#include <limits>

#include "crypto/base64url.hpp"
#include "crypto/crypto_primitives.hpp"
#include "crypto/pairing_code.hpp"

namespace farwick {
namespace {

constexpr std::string_view kOfferLabel = "farwick pair1 offer";

// Used by both sealing and opening. Changing the order, the label or the decimal form of the
// expiry would make existing offers fail to open.
std::string offer_associated_data(std::string_view uid, std::string_view offer_id, std::int64_t expires_ms,
                                  std::string_view key_id) {
  return associated_data(kOfferLabel, {uid, offer_id, std::to_string(expires_ms), key_id});
}

Result<std::string> wrap_key(std::string_view secret) { return hkdf_sha256(secret, kWrapKeyLabel, kGcmKeyBytes); }

}  // namespace

Result<std::string> pairing_offer_id(std::string_view secret) {
  if (secret.size() != kPairingSecretBytes) return Error{"a pairing secret is 16 bytes", ErrorKind::Invalid};
  auto id = hkdf_sha256(secret, kOfferIdLabel, 16);
  if (!id) return id.failure();
  return base64url_encode(*id);
}

Result<std::string> pairing_taken_mark(std::string_view secret) {
  if (secret.size() != kPairingSecretBytes) return Error{"a pairing secret is 16 bytes", ErrorKind::Invalid};
  auto mark = hkdf_sha256(secret, kTakenLabel, 32);
  if (!mark) return mark.failure();
  return base64url_encode(*mark);
}

Result<PairingOffer> make_pairing_offer(const AccountKeys& keys, std::string_view secret, std::string_view uid,
                                        std::int64_t expires_ms, std::optional<std::string_view> fixed_nonce) {
  auto id = pairing_offer_id(secret);
  if (!id) return id.failure();
  auto key = wrap_key(secret);
  if (!key) return key.failure();
  auto chosen = gcm_nonce(fixed_nonce);
  if (!chosen) return chosen.failure();
  const std::string nonce = std::move(*chosen);
  auto sealed = gcm_seal(*key, nonce, offer_associated_data(uid, *id, expires_ms, keys.key_id), keys.raw);
  // Wiped before the result is tested, so the wrapping key is cleared on the failure path too.
  wipe(*key);
  if (!sealed) return sealed.failure();
  // The nonce goes in front of the sealed bytes because the opener needs it and cuts it off by its
  // fixed length.
  return PairingOffer{base64url_encode(nonce + *sealed), keys.key_id, expires_ms};
}

nlohmann::json pairing_offer_json(const PairingOffer& offer) {
  return {{"wrapped", offer.wrapped}, {"keyId", offer.key_id}, {"expires", offer.expires_ms}};
}

Result<PairingOffer> read_pairing_offer(const nlohmann::json& record) {
  const Error invalid{"The pairing offer in the database is not one this program can read.", ErrorKind::Invalid};
  if (!record.is_object()) return invalid;
  auto wrapped = record.find("wrapped");
  auto key_id = record.find("keyId");
  auto expires = record.find("expires");
  // is_number_integer accepts signed and unsigned integers but not 1.0, so a huge unsigned value
  // passes here and needs the range check that follows.
  if (wrapped == record.end() || !wrapped->is_string() || key_id == record.end() || !key_id->is_string() ||
      expires == record.end() || !expires->is_number_integer()) {
    return invalid;
  }
  // Unsigned values past int64 are not a time this program wrote.
  if (expires->is_number_unsigned() && expires->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return invalid;
  }
  return PairingOffer{wrapped->get<std::string>(), key_id->get<std::string>(), expires->get<std::int64_t>()};
}

Result<AccountKeys> open_pairing_offer(const PairingOffer& offer, std::string_view secret, std::string_view uid,
                                       std::int64_t now_ms) {
  // The expiry is exclusive: an offer expiring at 1000 is still good at 999 and expired at 1000.
  if (now_ms >= offer.expires_ms) return Error{"This pairing code has expired.", ErrorKind::Expired};
  auto id = pairing_offer_id(secret);
  if (!id) return id.failure();
  auto raw = base64url_decode(offer.wrapped);
  // An exact length is required, so the substr calls below split the bytes at fixed places and
  // can't run past the end.
  if (!raw || raw->size() != kGcmNonceBytes + kAccountKeyBytes + kGcmTagBytes) {
    return Error{"The pairing offer in the database is not one this program can read.", ErrorKind::Invalid};
  }
  auto key = wrap_key(secret);
  if (!key) return key.failure();
  // A view into raw, which must stay alive until gcm_open has returned.
  const std::string_view all(*raw);
  auto account_key = gcm_open(*key, all.substr(0, kGcmNonceBytes),
                              offer_associated_data(uid, *id, offer.expires_ms, offer.key_id),
                              all.substr(kGcmNonceBytes));
  wipe(*key);
  const Error not_authentic{"The pairing offer does not open with this code.", ErrorKind::NotAuthentic};
  // Only a failed authentication gets the message about the code; other errors pass through
  // unchanged.
  if (!account_key) return account_key.kind() == ErrorKind::NotAuthentic ? not_authentic : account_key.failure();
  auto keys = account_keys_from(*account_key);
  wipe(*account_key);
  if (!keys) return keys.failure();
  // The tag proves that the offer's key id is the one that was sealed, not that it belongs to the
  // key inside. This comparison ties the two together.
  if (keys->key_id != offer.key_id) return not_authentic;
  return keys;
}

}  // namespace farwick
