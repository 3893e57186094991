/*
 * Makes text from outside harmless to show and writes log lines made that way. Both public
 * escapers run the same walk over UTF-8 sequences and differ in whether line breaks and tabs are
 * kept. log_line escapes first and adds its own line break last, so one call gives one line.
 */
#include "platform/log.hpp"

#include <cstdio>
#include <mutex>

#include "platform/text.hpp"

namespace farwick {

namespace {

// The marks that reorder text (U+200E, U+200F, U+202A..U+202E, U+2066..U+2069): shown as they are,
// they make a text read otherwise than it runs.
bool reorders_text(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string escaped(std::string_view text, bool keep_line_breaks) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t len = utf8_sequence_at(text, i, &c);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
      continue;
    }
    if (keep_line_breaks && (c == '\n' || c == '\t')) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r' && !keep_line_breaks) {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      // 0x1B becomes \x1b. A carriage return ends up here too when line breaks are kept, as \x0d.
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || reorders_text(c)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 15];
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string log_safe_text(std::string_view text) { return escaped(text, false); }

std::string screen_safe_text(std::string_view text) { return escaped(text, true); }

void log_line(std::string_view line) {
  static std::mutex mu;
  std::string out = log_safe_text(line);
  out += '\n';
  std::lock_guard lk(mu);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace farwick
