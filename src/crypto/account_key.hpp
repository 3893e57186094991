// The account key: 32 random bytes shared by every paired device of one account. Nothing uses it
// directly; everything uses what HKDF-SHA256 (no salt) derives from it under a fixed label:
//   key id   = base64url(HKDF(key, "farwick e2e1 key id", 16))  published in /sessions/{uid}/_encryption
//   text key = HKDF(key, "farwick e2e1 text key", 32)           AES-256-GCM key of sealed texts
// The key id reveals nothing of the key, and lets devices see that they share one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace farwick {

inline constexpr std::size_t kAccountKeyBytes = 32;
inline constexpr std::string_view kKeyIdLabel = "farwick e2e1 key id";
inline constexpr std::string_view kTextKeyLabel = "farwick e2e1 text key";

// An account key with its derivations; the secret bytes are wiped when it goes.
struct AccountKeys {
  std::string raw;       // the 32 bytes: only stored and handed over when pairing
  std::string key_id;    // 22 base64url letters
  std::string text_key;  // 32 bytes

  AccountKeys() = default;
  AccountKeys(const AccountKeys&) = default;
  AccountKeys(AccountKeys&&) = default;
  AccountKeys& operator=(const AccountKeys&) = default;
  AccountKeys& operator=(AccountKeys&&) = default;
  ~AccountKeys();
};

// A new key from OpenSSL's random generator (for `encryption on`, or `--new-key`).
Result<AccountKeys> make_account_key();

// The derivations of stored or received key bytes; Invalid unless there are exactly 32.
Result<AccountKeys> account_keys_from(std::string_view raw);

// What people compare and see in "Paired (key XXXX-XXXX)": the first 40 bits of the key id in
// Crockford base32, two groups of four. Empty for a key id that is not base64url of 16 bytes.
std::string key_fingerprint(std::string_view key_id);

}  // namespace farwick
