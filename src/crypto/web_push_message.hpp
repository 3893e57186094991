// The body of a Web Push message, encrypted to one browser subscription (RFC 8291 on RFC 8188's
// aes128gcm, one record): only the device holding the subscription's private key and auth secret
// can read it. A fresh sender key and salt for every message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/p256_key.hpp"
#include "platform/result.hpp"

namespace farwick {

inline constexpr std::size_t kPushAuthBytes = 16;
inline constexpr std::size_t kPushSaltBytes = 16;
// What every push service must accept as a body; the header and tag take 103 bytes of it.
inline constexpr std::size_t kPushBodyLimit = 4096;
inline constexpr std::size_t kPushPlainLimit = kPushBodyLimit - 86 - 16 - 1;

// Fixed sender key and salt: the published test vector only.
struct PushSenderFixture {
  P256Key sender;
  std::string salt;
};

// `ua_public` is the subscription's p256dh (65 bytes), `auth` its 16-byte secret. Invalid when a
// key is malformed or `plain` would not fit one 4096-byte body.
Result<std::string> encrypt_push_message(std::string_view ua_public, std::string_view auth, std::string_view plain,
                                         const std::optional<PushSenderFixture>& fixed = std::nullopt);

// The device's side: the plaintext, or NotAuthentic / Invalid.
Result<std::string> decrypt_push_message(const P256Key& ua, std::string_view auth, std::string_view body);

}  // namespace farwick
