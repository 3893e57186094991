// A pairing offer: the account key handed to a new device through the database, readable only with
// the one-time secret shown on the offering device.
//
// From the secret (HKDF-SHA256, no salt):
//   offer id  = base64url(HKDF(secret, "farwick pair1 offer id", 16))   the record's key
//   wrap key  = HKDF(secret, "farwick pair1 wrap key", 32)              AES-256-GCM key
// The record at /sessions/{uid}/_pairing/{offer id}:
//   {"wrapped": base64url(nonce ‖ GCM(wrap key, account key) ‖ tag), "keyId": "...", "expires": ms}
// with associated data "farwick pair1 offer" ‖ lp(uid) ‖ lp(offer id) ‖ lp(expires in decimal)
// ‖ lp(keyId) (lp: 4-byte big-endian length, then the bytes), so neither the expiry nor the key id can be changed,
// nor the offer moved to another account. The id reveals nothing of the secret; someone who
// can write the database but never saw the code cannot make an offer that opens.
// The new device, once it holds the key, writes the offer's "taken":
//   taken     = base64url(HKDF(secret, "farwick pair1 taken", 32))     43 characters
// which only a holder of the code can make: the offering device tells a device's acknowledgement
// from an offer that someone else removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crypto/account_key.hpp"
#include "platform/result.hpp"

namespace farwick {

inline constexpr std::int64_t kPairingLifetimeMs = 10 * 60 * 1000;
inline constexpr std::string_view kOfferIdLabel = "farwick pair1 offer id";
inline constexpr std::string_view kWrapKeyLabel = "farwick pair1 wrap key";
inline constexpr std::string_view kTakenLabel = "farwick pair1 taken";
inline constexpr const char* kOfferTakenField = "taken";

struct PairingOffer {
  std::string wrapped;  // base64url
  std::string key_id;
  std::int64_t expires_ms = 0;  // milliseconds since the Unix epoch

  bool operator==(const PairingOffer&) const = default;
};

// The record key of the offer made with `secret` (16 bytes; Invalid otherwise).
Result<std::string> pairing_offer_id(std::string_view secret);

// The acknowledgement a device that took the offer of `secret` writes (16 bytes; Invalid otherwise).
Result<std::string> pairing_taken_mark(std::string_view secret);

// The offer of `keys` under `secret` for the account `uid`, valid until `expires_ms`.
// `fixed_nonce` is for test vectors only.
Result<PairingOffer> make_pairing_offer(const AccountKeys& keys, std::string_view secret, std::string_view uid,
                                        std::int64_t expires_ms,
                                        std::optional<std::string_view> fixed_nonce = std::nullopt);

nlohmann::json pairing_offer_json(const PairingOffer& offer);

// The record as read from the database; Invalid unless it is an object with a string "wrapped",
// a string "keyId" and an integer "expires" (other keys are ignored).
Result<PairingOffer> read_pairing_offer(const nlohmann::json& record);

// The account key inside an offer read at the id of `secret`:
//   Expired       now_ms is at or past its expiry (checked first: a stale code is refused whole)
//   Invalid       the wrapped key is not base64url or has the wrong length
//   NotAuthentic  it does not open with this secret for this account and these fields, or the key
//                 inside does not have the offer's key id
Result<AccountKeys> open_pairing_offer(const PairingOffer& offer, std::string_view secret, std::string_view uid,
                                       std::int64_t now_ms);

}  // namespace farwick
