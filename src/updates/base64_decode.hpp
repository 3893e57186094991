// Standard base64 (RFC 4648, "+/" alphabet, "=" padding) as used by minisign keys and signatures.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace farwick {

// Line breaks and spaces are skipped; any other stray character, or bad padding, gives nothing.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace farwick
