#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace farwick {

// Replaces every byte sequence that is not valid UTF-8 by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Length of the valid UTF-8 sequence at bytes[at] (setting *cp to its code point), or 0 when the
// bytes there are not one; `at` must be inside `bytes`.
std::size_t utf8_sequence_at(std::string_view bytes, std::size_t at, char32_t* cp = nullptr);

// The first `n` characters (code points) of valid UTF-8 text; never cuts inside a character.
std::string_view utf8_prefix(std::string_view text, std::size_t n);

// A duration for log lines and error texts: "90 s" (whole seconds), "500 ms" (under a second),
// "1.2 s" (else, to a tenth).
std::string duration_text(std::chrono::milliseconds d);

// Removes Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace farwick
