// Reading JSON from outside when some old string in it is not valid Unicode: one bad string must
// not make the whole text unusable.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace farwick {

// Rewrites the strings of a JSON text so that each is valid Unicode: a \uD800-\uDFFF escape
// that is not half of a pair becomes \uFFFD, and every byte that is not part of valid UTF-8
// becomes U+FFFD. Gives `text` itself when nothing needed mending (the common case, no copy),
// else the mended text, kept in `storage`. Everything else is left for the parser to judge; a
// NUL byte anywhere is refused (Invalid), since parsers take it for the end of the text.
// One linear pass.
Result<std::string_view> mend_json_strings(std::string_view text, std::string& storage);

// A JSON text from outside, mended as above and parsed with its objects' keys in the order they
// came; nothing when it is not JSON.
std::optional<nlohmann::ordered_json> parse_mended(std::string_view text);

}  // namespace farwick
