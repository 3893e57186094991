// The one-time secret of a pairing, as people see and type it: 16 random bytes in Crockford base32,
// 26 letters in groups of four ("XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XX").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace farwick {

inline constexpr std::size_t kPairingSecretBytes = 16;

// 16 bytes from OpenSSL's random generator.
Result<std::string> make_pairing_secret();

// The code of a 16-byte secret.
std::string pairing_code(std::string_view secret);

// The secret a typed code spells. Dashes and white space are ignored, so are case and the
// confusable letters (I and L read as 1, O as 0). Invalid ("not a pairing code") otherwise.
Result<std::string> parse_pairing_code(std::string_view typed);

}  // namespace farwick
