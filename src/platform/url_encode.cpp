/*
 * Writes each byte outside the unreserved set as % and two hex digits, going by bytes rather than
 * characters, so é becomes %C3%A9.
 */
#include "platform/url_encode.hpp"

namespace farwick {
namespace {

std::string encode(std::string_view text, bool keep_dot) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that a byte of 0x80 or more gives an index from 8 to 15 into hex, not a negative
  // one.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '~' || (c == '.' && keep_dot);
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text) { return encode(text, true); }

// "a.b/c" becomes a%2Eb%2Fc here and a.b%2Fc through percent_encode.
std::string encode_path_segment(std::string_view segment) { return encode(segment, false); }

}  // namespace farwick
