// The base64 decoder under the minisign key and signature lines: what it accepts is canonical,
// so encoding the result again gives the input back (white space and padding aside).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updates/base64_decode.hpp"

namespace {

std::string encode(const std::string& bytes) {
  static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
  }
  if (bytes.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {abc[v >> 18], abc[(v >> 12) & 63]};
  } else if (bytes.size() - i == 2) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63]};
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = farwick::base64_decode(text);
  if (!bytes) return 0;
  std::string symbols;
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') symbols += c;
  }
  const std::string expected = encode(*bytes);
  // Unpadded, or padded to a multiple of four.
  if (symbols != expected) {
    std::string padded = expected;
    while (padded.size() % 4 != 0) padded += '=';
    if (symbols != padded) std::abort();
  }
  return 0;
}
