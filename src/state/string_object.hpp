// Reader and writer for the program's small files: one JSON object whose named keys hold strings.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace farwick {

// Parses `text` as one JSON object and returns the string values of `keys`.
// Invalid, with the reason as text, when the text holds a NUL byte, is not UTF-8, is not a single
// object (white space aside), lacks one of `keys`, names one of `keys` twice, or holds a
// non-string value under one of them. Other keys are ignored whatever their values, repeated
// ones included: they are not ours to judge. `optional_keys` are taken when they hold a string
// and skipped otherwise; one named twice makes the text invalid, as it is ambiguous.
Result<std::map<std::string, std::string>> parse_string_object(std::string_view text,
                                                               const std::vector<std::string>& keys,
                                                               const std::vector<std::string>& optional_keys = {});

// parse_string_object's values, or nothing when the text is invalid.
std::optional<std::map<std::string, std::string>> read_string_object(
    std::string_view text, const std::vector<std::string>& keys);

// "{\n  \"k\": \"v\",\n  ...\n}" with standard JSON escapes, UTF-8 kept, no final line break.
std::string write_string_object(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace farwick
