// Crockford's base32 (0-9 and A-Z without I, L, O, U): the letters of pairing codes and key
// fingerprints, chosen because people read them aloud and type them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace farwick {

// The bytes as a big-endian bit string, five bits a letter, the last letter padded with zero bits.
std::string crockford32_encode(std::string_view bytes);

// The `n_bytes` bytes spelt by `letters` (exactly ceil(n_bytes * 8 / 5) of them, padding bits zero).
// Lower case is taken as upper case, I and L as 1, O as 0; anything else (U, dashes included)
// gives nothing: callers drop the separators they allow first.
std::optional<std::string> crockford32_decode(std::string_view letters, std::size_t n_bytes);

}  // namespace farwick
