/*
 * Makes a random secret, spells it as grouped letters and turns typed text back into the secret.
 * Parsing strips separators before decoding, so the grouping carries no meaning.
 */
#include "crypto/pairing_code.hpp"

#include "crypto/crockford32.hpp"
#include "crypto/crypto_primitives.hpp"

namespace farwick {

Result<std::string> make_pairing_secret() { return random_bytes(kPairingSecretBytes); }

std::string pairing_code(std::string_view secret) {
  const std::string letters = crockford32_encode(secret);
  std::string out;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    // Sixteen bytes give 26 letters, so dashes fall before letters 4, 8, 12, 16, 20 and 24,
    // counted from 0.
    if (i > 0 && i % 4 == 0) out += '-';
    out += letters[i];
  }
  return out;
}

Result<std::string> parse_pairing_code(std::string_view typed) {
  std::string letters;
  for (char c : typed) {
    if (c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    letters += c;
    if (letters.size() > 64) break;  // far too long already; do not copy more
  }
  auto secret = crockford32_decode(letters, kPairingSecretBytes);
  // Every decoding failure gets the same message.
  if (!secret) {
    return Error{"This is not a pairing code: it has 26 letters and digits, like ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-23.",
                 ErrorKind::Invalid};
  }
  return std::move(*secret);
}

}  // namespace farwick
