// Percent-encoding for addresses. Byte classes are ASCII ranges, never <cctype>: the desktop sets
// the user's locale, under which isalnum() would pass a Latin-1 letter through unencoded.
#pragma once

#include <string>
#include <string_view>

namespace farwick {

// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX; safe as a query value, so a
// token can never add or end a query parameter.
std::string percent_encode(std::string_view text);

// As percent_encode, and '.' too, so that a key holding '/', '?', '#', '%' or '&' can never change
// which node a request addresses and a segment "." or ".." is never taken as a dot-segment.
std::string encode_path_segment(std::string_view segment);

}  // namespace farwick
