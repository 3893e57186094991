// SHA-256 (OpenSSL's EVP digest), for checking that a file arrived whole.
#pragma once

#include <string>
#include <string_view>

namespace farwick {

// The 32-byte digest of `bytes`.
std::string sha256(std::string_view bytes);

// The digest as 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace farwick
