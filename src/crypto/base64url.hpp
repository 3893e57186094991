// Unpadded base64url (RFC 4648 section 5, "-_" alphabet): the form of every binary value the
// end-to-end encryption writes into the database or a settings file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace farwick {

std::string base64url_encode(std::string_view bytes);

// base64url_encode(bytes) appended to `out`, without a copy.
void base64url_append(std::string& out, std::string_view bytes);

// Strict: only the 64 letters, no padding, no white space, and no stray bits in the last letter
// (so every byte string has exactly one spelling). Nothing otherwise.
std::optional<std::string> base64url_decode(std::string_view text);

// The standard alphabet with padding (RFC 4648 section 4), for the places that take only that: a
// picture's data in a CLI message, a data: URL.
std::string base64_encode(std::string_view bytes);

}  // namespace farwick
