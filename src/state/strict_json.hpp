// The strict reading every settings file shares: one JSON value, UTF-8, no NUL byte, and no key
// that appears twice where the tree parser would silently keep the last one.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace farwick {

// Which repeated keys make a file invalid.
struct RepeatedKeys {
  bool anywhere = false;             // any key repeated in any object
  std::vector<std::string> watched;  // else only these keys of the top-level object
};

// The parsed value, or Invalid with the reason: "a NUL byte at line L, column C", "empty",
// "not UTF-8 at …", "not valid JSON at …" (where the parser stopped) or "the key "k" appears twice".
Result<nlohmann::json> parse_strict_json(std::string_view text, const RepeatedKeys& repeats);

}  // namespace farwick
