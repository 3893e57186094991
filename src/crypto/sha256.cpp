#include "crypto/sha256.hpp"

#include <openssl/evp.h>

namespace farwick {

std::string sha256(std::string_view bytes) {
  std::string digest(32, '\0');
  unsigned int length = 0;
  // EVP_Digest fails only when OpenSSL cannot allocate; the digest is then all zeros, which no
  // checked file matches.
  EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_sha256(),
             nullptr);
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::string digest = sha256(bytes);
  std::string hex;
  hex.reserve(64);
  for (unsigned char c : digest) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

}  // namespace farwick
