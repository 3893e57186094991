/*
 * Packs bytes into five-bit letters and back through an accumulator, `acc`, of which only the low
 * `bits` bits are still pending. Older bits drop off the top of the unsigned word without
 * affecting the result. Decoding folds look-alike letters before the lookup.
 */
#include "crypto/crockford32.hpp"

#include <cstdint>

namespace farwick {
namespace {

constexpr char kLetters[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

int letter_value(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c == 'I' || c == 'L') return 1;
  if (c == 'O') return 0;
  for (int i = 0; i < 32; ++i) {
    if (kLetters[i] == c) return i;
  }
  return -1;
}

}  // namespace

std::string crockford32_encode(std::string_view bytes) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kLetters[(acc >> bits) & 31];
    }
  }
  // The byte 0xFF gives "Z" and leaves three bits, 7, which shift up to 28 and give "W".
  if (bits > 0) out += kLetters[(acc << (5 - bits)) & 31];
  return out;
}

std::optional<std::string> crockford32_decode(std::string_view letters, std::size_t n_bytes) {
  // One byte takes (8 + 4) / 5 = 2 letters; with the length fixed, the loop yields exactly
  // `n_bytes` bytes.
  if (letters.size() != (n_bytes * 8 + 4) / 5) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : letters) {
    const int v = letter_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // the padding bits must be zero
  return out;
}

}  // namespace farwick
