/*
 * Wraps OpenSSL so that its failures come back as Result errors and its objects free themselves on
 * every return path. gcm_seal and gcm_open mirror each other: both must get the same key, nonce
 * and associated data, and the tag travels as the last 16 bytes of the sealed string. The nonce is
 * not part of that string, so the caller has to keep it. associated_data builds the bytes that tie
 * a sealed text to its place, and random_bytes feeds both random_hex and fresh nonces.
 */
#include "crypto/crypto_primitives.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdint>
#include <memory>

namespace farwick {
namespace {

// One deleter for three handle types; the pointer type picks the overload.
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Error failed(const char* what) { return Error{std::string("OpenSSL could not ") + what, ErrorKind::Failed}; }

// OpenSSL takes these lengths as int, so a larger size_t would be cut by the casts below.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

Result<std::string> hkdf_sha256_salted(std::string_view salt, std::string_view secret, std::string_view info,
                                       std::size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return failed("load HKDF");
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return failed("start HKDF");
  // OSSL_PARAM entries hold pointers, not copies, so `digest` and the caller's views must stay
  // alive until EVP_KDF_derive returns.
  char digest[] = "SHA256";
  // No salt is no salt parameter at all (RFC 5869: a string of zeros, which OpenSSL supplies).
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  if (!salt.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  }
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size());
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  *p = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  // HKDF-SHA256 can give at most 255 * 32 = 8160 bytes; a longer `length` fails here.
  if (EVP_KDF_derive(ctx.get(), bytes(out), out.size(), params) != 1) return failed("derive a key with HKDF");
  return out;
}

Result<std::string> hkdf_sha256(std::string_view secret, std::string_view info, std::size_t length) {
  return hkdf_sha256_salted({}, secret, info, length);
}

Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (!fits_int(n) || RAND_bytes(bytes(out), static_cast<int>(n)) != 1) return failed("make random bytes");
  return out;
}

Result<std::string> random_hex(std::size_t n) {
  auto raw = random_bytes(n);
  if (!raw) return raw.failure();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : *raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<std::string> gcm_nonce(std::optional<std::string_view> fixed) {
  // The length is not checked here: gcm_seal refuses a nonce that is not 12 bytes.
  if (fixed) return std::string(*fixed);
  return random_bytes(kGcmNonceBytes);
}

Result<std::string> gcm_seal(std::string_view key, std::string_view nonce, std::string_view associated,
                             std::string_view plain) {
  // OpenSSL gets bare pointers for key and nonce and would read 32 and 12 bytes whatever their
  // real length.
  if (key.size() != kGcmKeyBytes || nonce.size() != kGcmNonceBytes) {
    return Error{"AES-256-GCM needs a 32-byte key and a 12-byte nonce", ErrorKind::Invalid};
  }
  if (!fits_int(plain.size()) || !fits_int(associated.size())) return Error{"text too long to seal", ErrorKind::Invalid};
  std::unique_ptr<EVP_CIPHER_CTX, KdfFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return failed("start AES-256-GCM");
  std::string out(plain.size() + kGcmTagBytes, '\0');
  int n = 0;
  int done = 0;
  // Associated data goes in first, with a null output because it is authenticated but not
  // encrypted; the plain text must follow it.
  if (EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), bytes(key), bytes(nonce), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(associated), static_cast<int>(associated.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes(out), &n, bytes(plain), static_cast<int>(plain.size())) != 1) {
    return failed("seal with AES-256-GCM");
  }
  done = n;
  // The tag exists only after the final step. GCM adds no padding, so the cipher text is as long
  // as the plain text and the tag starts at plain.size().
  if (EVP_EncryptFinal_ex(ctx.get(), bytes(out) + done, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes), bytes(out) + plain.size()) != 1) {
    return failed("seal with AES-256-GCM");
  }
  return out;
}

Result<std::string> gcm_open(std::string_view key, std::string_view nonce, std::string_view associated,
                             std::string_view sealed) {
  if (key.size() != kGcmKeyBytes || nonce.size() != kGcmNonceBytes) {
    return Error{"AES-256-GCM needs a 32-byte key and a 12-byte nonce", ErrorKind::Invalid};
  }
  if (sealed.size() < kGcmTagBytes) return Error{"sealed bytes shorter than their tag", ErrorKind::Invalid};
  if (!fits_int(sealed.size()) || !fits_int(associated.size())) return Error{"text too long to open", ErrorKind::Invalid};
  // Of 20 sealed bytes, the first 4 are cipher text and the last 16 the tag.
  const std::string_view cipher = sealed.substr(0, sealed.size() - kGcmTagBytes);
  std::string tag(sealed.substr(cipher.size()));
  std::unique_ptr<EVP_CIPHER_CTX, KdfFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return failed("start AES-256-GCM");
  std::string out(cipher.size(), '\0');
  int n = 0;
  if (EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), bytes(key), bytes(nonce), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(associated), static_cast<int>(associated.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes(out), &n, bytes(cipher), static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagBytes), bytes(tag)) != 1) {
    // `out` may already hold decrypted bytes here, and the tag is not compared until the final
    // step.
    wipe(out);
    return failed("open with AES-256-GCM");
  }
  const int done = n;
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(out) + done, &n) != 1) {
    wipe(out);  // never hand out bytes that did not authenticate
    return Error{"the text does not authenticate with this key at this place", ErrorKind::NotAuthentic};
  }
  return out;
}

std::string associated_data(std::string_view label, std::initializer_list<std::string_view> parts) {
  std::string out(label);
  for (std::string_view part : parts) {
    // The part "ab" becomes 00 00 00 02 61 62. Without the lengths, "a", "bc" and "ab", "c" would
    // join to the same bytes.
    const auto n = static_cast<std::uint32_t>(part.size());
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    out += part;
  }
  return out;
}

void wipe(std::string& secret) {
  // Cleansed before clear, which only sets the length to zero and may leave the bytes in memory.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace farwick
