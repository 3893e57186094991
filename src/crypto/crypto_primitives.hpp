// The two primitives the end-to-end encryption is built from, both from OpenSSL 3's EVP layer:
// HKDF-SHA256 to derive keys and ids, AES-256-GCM to seal texts and keys. Byte strings are
// std::string; nothing here knows about accounts or records.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace farwick {

inline constexpr std::size_t kGcmKeyBytes = 32;
inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

// HKDF-SHA256 (RFC 5869) with no salt: `length` bytes from `secret` for the purpose named by `info`.
Result<std::string> hkdf_sha256(std::string_view secret, std::string_view info, std::size_t length);

// HKDF-SHA256 with a salt (Web Push derives its keys this way).
Result<std::string> hkdf_sha256_salted(std::string_view salt, std::string_view secret, std::string_view info,
                                       std::size_t length);

// `n` bytes from OpenSSL's random generator.
Result<std::string> random_bytes(std::size_t n);

// `n` random bytes as 2n lowercase hex digits: ids that no one may guess.
Result<std::string> random_hex(std::size_t n);

// A fresh random 12-byte nonce, or `fixed` as it is (test vectors only).
Result<std::string> gcm_nonce(std::optional<std::string_view> fixed);

// ciphertext ‖ 16-byte tag. `key` must be 32 bytes and `nonce` 12 (Invalid otherwise).
Result<std::string> gcm_seal(std::string_view key, std::string_view nonce, std::string_view associated,
                             std::string_view plain);

// The plaintext of ciphertext ‖ tag; NotAuthentic when the tag does not match (another key, other
// associated data, altered bytes), Invalid when the input is shorter than a tag.
Result<std::string> gcm_open(std::string_view key, std::string_view nonce, std::string_view associated,
                             std::string_view sealed);

// Associated data naming a place: `label` followed, for each part, by its 4-byte big-endian length
// and its bytes, so no two lists of parts give the same bytes.
std::string associated_data(std::string_view label, std::initializer_list<std::string_view> parts);

// Wipes a byte string that held a secret (the optimiser may not skip it), then empties it.
void wipe(std::string& secret);

}  // namespace farwick
