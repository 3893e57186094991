/*
 * Encrypts one push message to a browser subscription and, on the device's side, opens it again.
 * Both directions go through content_keys(): each joins its own private key with the other's
 * public key, and they reach the same key and nonce because the receiver's point is passed before
 * the sender's in both. The body is an 86-byte header with salt, record size and sender key, then
 * the ciphertext and its tag.
 */
#include "crypto/web_push_message.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>

#include "crypto/crypto_primitives.hpp"

namespace farwick {
namespace {

constexpr std::uint32_t kRecordSize = 4096;
constexpr std::size_t kCekBytes = 16;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kHeaderBytes = kPushSaltBytes + 4 + 1 + kP256PublicBytes;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

unsigned char* out_bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* in_bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct ContentKeys {
  std::string cek;
  std::string nonce;
};

// RFC 8291 section 3.4: IKM from the ECDH secret and the auth secret, then RFC 8188's key and nonce.
Result<ContentKeys> content_keys(std::string_view ecdh_secret, std::string_view auth, std::string_view ua_public,
                                 std::string_view as_public, std::string_view salt) {
  std::string key_info = "WebPush: info";
  // Appended on its own because assigning the literal stops before its terminating NUL, which is
  // part of the info.
  key_info += '\0';
  key_info += ua_public;
  key_info += as_public;
  auto ikm = hkdf_sha256_salted(auth, ecdh_secret, key_info, 32);
  if (!ikm) return ikm.failure();
  // The explicit lengths count the NUL that ends each label: 27 letters plus one here, 23 plus one
  // for the nonce. Without them the view would stop before it and both values would come out
  // different.
  auto cek = hkdf_sha256_salted(salt, *ikm, std::string_view("Content-Encoding: aes128gcm\0", 28), kCekBytes);
  auto nonce = hkdf_sha256_salted(salt, *ikm, std::string_view("Content-Encoding: nonce\0", 24), kNonceBytes);
  // Wiped before the checks below, so that the early returns are covered too.
  wipe(*ikm);
  if (!cek) return cek.failure();
  if (!nonce) return nonce.failure();
  return ContentKeys{std::move(*cek), std::move(*nonce)};
}

}  // namespace

Result<std::string> encrypt_push_message(std::string_view ua_public, std::string_view auth, std::string_view plain,
                                         const std::optional<PushSenderFixture>& fixed) {
  if (auth.size() != kPushAuthBytes) return Error{"a push subscription's auth secret is 16 bytes", ErrorKind::Invalid};
  // At the limit of 3993 bytes the body is exactly full: 86 of header + 3993 + 1 delimiter + 16 of
  // tag = 4096.
  if (plain.size() > kPushPlainLimit) return Error{"a push message must fit 4096 bytes", ErrorKind::Invalid};
  Result<P256Key> sender = fixed ? Result<P256Key>(fixed->sender) : P256Key::generate();
  if (!sender) return sender.failure();
  Result<std::string> salt = fixed ? Result<std::string>(fixed->salt) : random_bytes(kPushSaltBytes);
  if (!salt) return salt.failure();
  auto secret = sender->ecdh(ua_public);
  if (!secret) return secret.failure();
  auto keys = content_keys(*secret, auth, ua_public, sender->public_point(), *salt);
  wipe(*secret);
  if (!keys) return keys.failure();

  std::string body = *salt;
  // Most significant byte first: 4096 is 0x1000, so the bytes are 00 00 10 00.
  for (int shift = 24; shift >= 0; shift -= 8) body += static_cast<char>((kRecordSize >> shift) & 0xff);
  body += static_cast<char>(kP256PublicBytes);
  body += sender->public_point();
  std::string padded(plain);
  padded += '\x02';  // the last (and only) record's delimiter
  const std::size_t at = body.size();
  // GCM output is as long as its input, so this leaves room for ciphertext and tag. A 5-byte text
  // gives 6 padded bytes at offset 86, the tag at 92 and a body of 108. Resizing comes before any
  // pointer into body is taken, as it may move the storage.
  body.resize(at + padded.size() + kTagBytes);
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int m = 0;
  const bool ok = ctx &&
                  EVP_EncryptInit_ex2(ctx.get(), EVP_aes_128_gcm(), in_bytes(keys->cek), in_bytes(keys->nonce), nullptr) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), out_bytes(body) + at, &n, in_bytes(padded), static_cast<int>(padded.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), out_bytes(body) + at + n, &m) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out_bytes(body) + at + padded.size()) == 1;
  wipe(keys->cek);
  wipe(padded);
  if (!ok) return Error{"OpenSSL could not encrypt a push message", ErrorKind::Failed};
  return body;
}

Result<std::string> decrypt_push_message(const P256Key& ua, std::string_view auth, std::string_view body) {
  // The smallest body holds an empty text: 86 + 1 + 16 = 103 bytes. The fixed offsets read below
  // rely on this check.
  if (body.size() < kHeaderBytes + kTagBytes + 1) return Error{"push message too short", ErrorKind::Invalid};
  const std::string_view salt = body.substr(0, kPushSaltBytes);
  const auto idlen = static_cast<unsigned char>(body[20]);
  if (idlen != kP256PublicBytes) return Error{"push message without a P-256 sender key", ErrorKind::Invalid};
  const std::string_view as_public = body.substr(21, kP256PublicBytes);
  const std::string_view record = body.substr(kHeaderBytes);
  auto secret = ua.ecdh(as_public);
  if (!secret) return secret.failure();
  auto keys = content_keys(*secret, auth, ua.public_point(), as_public, salt);
  wipe(*secret);
  if (!keys) return keys.failure();
  const std::string_view cipher = record.substr(0, record.size() - kTagBytes);
  std::string tag(record.substr(cipher.size()));
  std::string plain(cipher.size(), '\0');
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int m = 0;
  // EVP_DecryptUpdate writes plaintext before the tag has been compared, which happens in
  // EVP_DecryptFinal_ex; so the tag is set before that last call, and plain is wiped on failure.
  const bool ok = ctx &&
                  EVP_DecryptInit_ex2(ctx.get(), EVP_aes_128_gcm(), in_bytes(keys->cek), in_bytes(keys->nonce), nullptr) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), out_bytes(plain), &n, in_bytes(cipher), static_cast<int>(cipher.size())) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), out_bytes(plain) + n, &m) == 1;
  if (!ok) {
    wipe(plain);
    return Error{"the push message does not open with this subscription", ErrorKind::NotAuthentic};
  }
  // Strip the padding: zeros after the delimiter, which must be 0x02 for the last record.
  while (!plain.empty() && plain.back() == '\0') plain.pop_back();
  // A record of "hi" 02 00 00 is down to "hi" 02 by now. Zeros that end the text itself are kept,
  // as the delimiter stands after them.
  if (plain.empty() || plain.back() != '\x02') return Error{"push message without its last-record delimiter", ErrorKind::Invalid};
  plain.pop_back();
  return plain;
}

}  // namespace farwick
