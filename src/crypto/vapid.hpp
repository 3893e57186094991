// VAPID (RFC 8292): the header that proves to a push service which application server sends, an
// ES256 JWT for the endpoint's origin with its public key beside it. The push service learns
// nothing of the user beyond the subscription.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "crypto/p256_key.hpp"
#include "platform/result.hpp"

namespace farwick {

// How far ahead a token's `exp` is set: below the 24 hours push services accept.
inline constexpr std::chrono::hours kVapidLifetime{12};

// "https://push.example.net" of "https://push.example.net/wpush/abc?x": scheme, host and port.
// Empty when the endpoint is not an http(s) URL.
std::string endpoint_origin(std::string_view endpoint);

// "vapid t=<JWT>, k=<public key>" for a request to `endpoint`. `subject` is a mailto: or https: URI.
Result<std::string> vapid_authorization(const P256Key& key, std::string_view endpoint, std::string_view subject,
                                        std::chrono::system_clock::time_point now);

}  // namespace farwick
