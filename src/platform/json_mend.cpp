/*
 * Repairs invalid Unicode inside the strings of a JSON text before it is parsed. mend_json_strings
 * walks the bytes once, tracking whether it is inside a string, and reports each bad span to
 * Mender, which starts a copy at the first one. parse_mended runs that pass and then the parser,
 * keeping the storage alive while the parser reads from it.
 */
#include "platform/json_mend.hpp"

#include <optional>

#include "platform/text.hpp"

namespace farwick {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kReplacementEscape = "\\uFFFD";

// The value of the four hex digits at text[at], if there are four.
std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = text[k];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    v = v * 16 + d;
  }
  return v;
}

bool is_high_surrogate(unsigned v) { return v >= 0xD800 && v <= 0xDBFF; }
bool is_low_surrogate(unsigned v) { return v >= 0xDC00 && v <= 0xDFFF; }

// Builds the mended copy only from the first change on.
class Mender {
 public:
  explicit Mender(std::string_view text, std::string& storage) : text_(text), out_(storage) {}

  // Spans must come in ascending order and not overlap: copied_ marks how far text_ has been dealt
  // with, and the gap from there to `from` is copied unchanged.
  void replace(std::size_t from, std::size_t to, std::string_view with) {
    if (!changed_) {
      out_.clear();
      out_.reserve(text_.size() + 16);
      changed_ = true;
    }
    out_.append(text_.substr(copied_, from - copied_));
    out_.append(with);
    copied_ = to;
  }

  std::string_view result() {
    if (!changed_) return text_;
    // Adds the tail after the last replaced span; a second call would add it again.
    out_.append(text_.substr(copied_));
    return out_;
  }

 private:
  std::string_view text_;
  std::string& out_;
  std::size_t copied_ = 0;
  bool changed_ = false;
};

}  // namespace

Result<std::string_view> mend_json_strings(std::string_view text, std::string& storage) {
  Mender mend(text, storage);
  bool in_string = false;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) return Error{"a NUL byte at byte " + std::to_string(i), ErrorKind::Invalid};
    if (!in_string) {
      in_string = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
    } else if (c == '\\') {
      if (i + 1 < n && text[i + 1] == 'u') {
        const auto unit = hex4(text, i + 2);
        if (unit && (is_high_surrogate(*unit) || is_low_surrogate(*unit))) {
          if (is_high_surrogate(*unit) && i + 12 <= n && text[i + 6] == '\\' && text[i + 7] == 'u') {
            if (auto low = hex4(text, i + 8); low && is_low_surrogate(*low)) {
              i += 12;  // a whole pair
              continue;
            }
          }
          mend.replace(i, i + 6, kReplacementEscape);
          i += 6;
        } else {
          i += 2;  // the digits, valid or not, are the parser's to judge
        }
      } else if (i + 1 < n && text[i + 1] != 0 && static_cast<unsigned char>(text[i + 1]) < 0x80) {
        i += 2;  // \" \\ \n …, or an escape the parser refuses
      } else {
        // Advancing by one lets the loop see the following byte itself: a NUL is refused there,
        // and a byte from 0x80 up is checked as UTF-8.
        ++i;  // a byte that cannot be escaped: the parser refuses it
      }
    } else if (c < 0x80) {
      ++i;
    } else if (std::size_t len = utf8_sequence_at(text, i); len > 0) {
      i += len;
    } else {
      // Just one byte is replaced, since the next may begin a valid sequence.
      mend.replace(i, i + 1, kReplacement);
      ++i;
    }
  }
  return mend.result();
}

std::optional<nlohmann::ordered_json> parse_mended(std::string_view text) {
  std::string storage;
  auto mended = mend_json_strings(text, storage);
  if (!mended) return std::nullopt;
  // With exceptions turned off, a syntax error gives a discarded value instead of a throw.
  auto j = nlohmann::ordered_json::parse(mended.value(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace farwick
