#include "updates/base64_decode.hpp"

namespace farwick {
namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  std::string symbols;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    symbols += c;
  }
  std::size_t padding = 0;
  while (!symbols.empty() && symbols.back() == '=' && padding < 2) {
    symbols.pop_back();
    ++padding;
  }
  if ((symbols.size() + padding) % 4 != 0 && padding != 0) return std::nullopt;
  if (symbols.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(symbols.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : symbols) {
    const int v = sextet(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so that every byte string has one encoding.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace farwick
