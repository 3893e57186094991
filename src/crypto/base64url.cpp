/*
 * Turns bytes into letters and back, three bytes to four letters, by shifting a 24-bit group.
 * Encoding is done in base64url_append alone: base64url_encode calls it on an empty string, and
 * base64_encode also swaps two letters and pads. Decoding looks letters up in a table computed
 * from the same alphabet, so the two directions cannot drift apart.
 */
#include "crypto/base64url.hpp"

#include <array>
#include <cstdint>

namespace farwick {
namespace {

constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Entries start at -1 and only the 64 letters get 0 to 63, so a negative value marks a byte
// outside the alphabet.
constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kLetters[i])] = static_cast<std::int8_t>(i);
  return v;
}
constexpr auto kValues = make_values();

}  // namespace

void base64url_append(std::string& out, std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t at = out.size();
  // Exact final length, rounded up: 1 byte gives 6 / 3 = 2 letters, 2 give 3, 3 give 4. `bytes`
  // must not view `out` itself, since the resize may move the buffer `in` points into.
  out.resize(at + (n * 4 + 2) / 3);
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    o[at++] = kLetters[v >> 18];
    o[at++] = kLetters[(v >> 12) & 63];
    o[at++] = kLetters[(v >> 6) & 63];
    o[at++] = kLetters[v & 63];
  }
  if (n - i == 1) {
    o[at++] = kLetters[in[i] >> 2];
    o[at++] = kLetters[(in[i] & 3) << 4];
  } else if (n - i == 2) {
    o[at++] = kLetters[in[i] >> 2];
    o[at++] = kLetters[((in[i] & 3) << 4) | (in[i + 1] >> 4)];
    o[at++] = kLetters[(in[i + 1] & 15) << 2];
  }
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  base64url_append(out, bytes);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  base64url_append(out, bytes);
  for (char& c : out) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  const std::size_t n = text.size();
  if (n % 4 == 1) return std::nullopt;  // no byte string encodes to this length
  std::string out(n * 6 / 8, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  std::size_t i = 0;
  std::size_t at = 0;
  for (; i + 4 <= n; i += 4) {
    const int a = kValues[in[i]], b = kValues[in[i + 1]], c = kValues[in[i + 2]], d = kValues[in[i + 3]];
    // -1 has its sign bit set, so one bad letter makes the whole OR negative.
    if ((a | b | c | d) < 0) return std::nullopt;
    const auto v = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
    o[at++] = static_cast<char>(v >> 16);
    o[at++] = static_cast<char>((v >> 8) & 0xff);
    o[at++] = static_cast<char>(v & 0xff);
  }
  // Two letters give one byte: "QQ" is 16 and 16, so (16 << 2) | (16 >> 4) = 65, "A". "QR" is
  // refused because 17 & 15 is 1.
  if (n - i >= 2) {
    const int a = kValues[in[i]], b = kValues[in[i + 1]];
    // With two letters left the absent third counts as 0, so it cannot trip the sign test.
    const int c = n - i == 3 ? kValues[in[i + 2]] : 0;
    if ((a | b | c) < 0) return std::nullopt;
    // The bits past the last whole byte must be zero: every byte string has one spelling.
    if (n - i == 2 ? (b & 15) != 0 : (c & 3) != 0) return std::nullopt;
    o[at++] = static_cast<char>((a << 2) | (b >> 4));
    if (n - i == 3) o[at++] = static_cast<char>(((b & 15) << 4) | (c >> 2));
  }
  return out;
}

}  // namespace farwick
