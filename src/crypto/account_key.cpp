/*
 * Makes account keys and derives their key id and text key. New and stored keys both go through
 * account_keys_from, so the same 32 bytes give the same results.
 */
#include "crypto/account_key.hpp"

#include "crypto/base64url.hpp"
#include "crypto/crockford32.hpp"
#include "crypto/crypto_primitives.hpp"

namespace farwick {

AccountKeys::~AccountKeys() {
  // key_id is left alone because it is published anyway.
  wipe(raw);
  wipe(text_key);
}

Result<AccountKeys> make_account_key() {
  auto raw = random_bytes(kAccountKeyBytes);
  if (!raw) return raw.failure();
  auto keys = account_keys_from(*raw);
  // `keys` has its own copy, so this buffer goes whether or not the derivation worked.
  wipe(*raw);
  return keys;
}

Result<AccountKeys> account_keys_from(std::string_view raw) {
  if (raw.size() != kAccountKeyBytes) return Error{"an account key is 32 bytes", ErrorKind::Invalid};
  auto id = hkdf_sha256(raw, kKeyIdLabel, 16);
  if (!id) return id.failure();
  auto text_key = hkdf_sha256(raw, kTextKeyLabel, 32);
  if (!text_key) return text_key.failure();
  AccountKeys keys;
  keys.raw = std::string(raw);
  keys.key_id = base64url_encode(*id);
  keys.text_key = std::move(*text_key);
  return keys;
}

std::string key_fingerprint(std::string_view key_id) {
  auto id = base64url_decode(key_id);
  if (!id || id->size() != 16) return {};
  // Five bytes are 40 bits, so eight letters of 5 bits each.
  const std::string letters = crockford32_encode(id->substr(0, 5));
  return letters.substr(0, 4) + "-" + letters.substr(4);
}

}  // namespace farwick
