/*
 * Checks, cuts and trims UTF-8 text one character at a time, and words durations.
 * valid_sequence_length does the decoding for the rest, and each caller has its own use for the 0
 * it gives for a bad sequence: replace it, refuse the text, count it as one character or stop
 * trimming. A caller that goes on after a 0 moves one byte, so a good character right after a bad
 * byte is still found.
 */
#include "platform/text.hpp"

#include <cstdint>

namespace farwick {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t valid_sequence_length(std::string_view s, std::size_t i, char32_t* cp = nullptr) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t c;
  if (b0 < 0x80) {
    if (cp) *cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
  } else {
    // 80 to BF cannot start a character, C0 and C1 would only spell ASCII in two bytes, and F5 and
    // up lie past U+10FFFF.
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  // The bytes have the right shape but the value is not allowed: E0 80 80 decodes to 0, which
  // takes one byte, and ED A0 80 to the surrogate U+D800.
  if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
      (c >= 0xD800 && c <= 0xDFFF)) {
    return 0;
  }
  if (cp) *cp = c;
  return len;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::size_t utf8_sequence_at(std::string_view bytes, std::size_t at, char32_t* cp) {
  return valid_sequence_length(bytes, at, cp);
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = valid_sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = valid_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < s.size(); ++count) {
    std::size_t len = valid_sequence_length(s, i);
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

std::string_view trim_unicode_space(std::string_view s) {
  // From the front.
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t c;
    std::size_t len = valid_sequence_length(s, begin, &c);
    // c is set only when len is not 0, so len has to be tested first.
    if (len == 0 || !is_unicode_space(c)) break;
    begin += len;
  }
  // From the back: step to the start of each trailing character.
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    std::size_t len = valid_sequence_length(s, start, &c);
    // The character has to reach exactly to end. With "a", a space and a stray 0x80, start lands
    // on the space, len is 1 but end - start is 2, so nothing is trimmed.
    if (len != end - start || !is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  if (ms < 1000) return std::to_string(ms) + " ms";
  // Rounds to the nearest tenth: 1250 ms gives 13 tenths, "1.3 s", and 1960 ms gives 20, "2.0 s".
  const auto tenths = (ms + 50) / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

}  // namespace farwick
