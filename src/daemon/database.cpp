#include "daemon/database.hpp"

namespace farwick {
namespace {

std::string percent_encode(std::string_view s, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '~' || keep.find(static_cast<char>(c)) != keep.npos;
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

// '.' is encoded too, so that a segment "." or ".." can never be taken as a dot-segment.
std::string encode_path_segment(std::string_view segment) { return percent_encode(segment, ""); }

std::string encode_query_value(std::string_view value) { return percent_encode(value, "."); }

}  // namespace farwick
