// Reader and writer for the program's small files: one JSON object whose named keys hold strings.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace farwick {

// Parses `text` as one JSON object and returns the string values of `keys`.
// Nothing when the text is not UTF-8, is not a single object (white space aside), lacks a key,
// repeats any key of the object, or holds a non-string value under one of `keys`.
// Other keys are ignored whatever their values.
std::optional<std::map<std::string, std::string>> read_string_object(
    std::string_view text, const std::vector<std::string>& keys);

// "{\n  \"k\": \"v\",\n  ...\n}" with standard JSON escapes, UTF-8 kept, no final line break.
std::string write_string_object(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace farwick
