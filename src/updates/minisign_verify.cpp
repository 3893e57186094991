/*
 * Verifies a minisign signature in two steps with one Ed25519 key. Both text files are split into
 * lines and decoded from base64 with exact size checks, then the key ids are compared. The first
 * check covers the data, or its BLAKE2b-512 digest for the prehashed kind; the second covers the
 * signature together with its trusted comment. The comment is handed back only after both have
 * passed.
 */
#include "updates/minisign_verify.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "updates/base64_decode.hpp"

namespace farwick {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// Ends in a space, unlike kUntrusted, because its length is cut off to get the comment text that
// is verified.
constexpr std::string_view kTrusted = "trusted comment: ";
// A decoded key is 2 + 8 + 32 = 42 bytes and a decoded signature 2 + 8 + 64 = 74: algorithm, key
// id, then the key or signature itself.
constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSigSize = 64;

struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};

struct Signature {
  bool prehashed = false;
  std::string key_id;
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;
};

// The views point into `text`, which must outlive them. A final newline adds no empty line: "a\n"
// gives one line, "a\n\n" gives two.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Needed before the next step: npos + 1 wraps to 0, so nothing would be removed and the loop
    // would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Result<PublicKey> parse_public_key(std::string_view file) {
  const Error bad{"the update public key could not be decoded"};
  std::string_view key_line;
  for (auto line : lines_of(file)) {
    // The comment line is optional, so a bare key line works too. With no key line at all, the
    // empty string fails the size check below.
    if (line.empty() || line.starts_with(kUntrusted)) continue;
    key_line = line;
    break;
  }
  auto raw = base64_decode(key_line);
  if (!raw || raw->size() != 2 + kKeyIdSize + kKeySize || raw->compare(0, 2, "Ed") != 0) return bad;
  return PublicKey{raw->substr(2, kKeyIdSize), raw->substr(2 + kKeyIdSize)};
}

Result<Signature> parse_signature(std::string_view file) {
  const Error bad{"the update signature could not be decoded"};
  auto lines = lines_of(file);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return bad;
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // The exact sizes are settled here, so the substr offsets below stay in range.
  if (!sig || sig->size() != 2 + kKeyIdSize + kSigSize || !global || global->size() != kSigSize) return bad;
  Signature s;
  const std::string alg = sig->substr(0, 2);
  if (alg == "ED") {
    s.prehashed = true;
  } else if (alg != "Ed") {
    return Error{"the update signature uses an unknown algorithm"};
  }
  s.key_id = sig->substr(2, kKeyIdSize);
  s.signature = sig->substr(2 + kKeyIdSize);
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  s.global_signature = std::move(*global);
  return s;
}

// minisign shows key ids as the hex of a little-endian 64-bit number.
std::string key_id_hex(const std::string& id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    // Unsigned, since a negative char would give a negative index into `hex`. Going from the last
    // byte, the bytes 01 to 08 print as 0807060504030201.
    const auto b = static_cast<unsigned char>(*it);
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Ed25519 does its own hashing, so no digest is named and the message goes through in a single
// call. Only a result of 1 is a match; 0, negative codes and failed set-up all return false.
bool ed25519_verify(const std::string& key, std::string_view message, const std::string& signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != 64)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

}  // namespace

Result<std::string> verify_minisign(std::string_view data, std::string_view public_key_file,
                                    std::string_view signature_file) {
  auto key = parse_public_key(public_key_file);
  if (!key) return Error{key.error()};
  auto sig = parse_signature(signature_file);
  if (!sig) return Error{sig.error()};
  // The id only selects a clearer error for a wrong key; it proves nothing, and the two checks
  // below decide.
  if (sig->key_id != key->key_id) {
    return Error{"the update was signed by another key (key id " + key_id_hex(sig->key_id) + ", expected " +
                 key_id_hex(key->key_id) + ")"};
  }
  // Declared outside the block because `data` becomes a view of it and is still read by the check
  // that follows.
  std::string digest;
  if (sig->prehashed) {
    auto d = blake2b512(data);
    if (!d) return Error{"the update signature could not be checked"};
    digest = std::move(*d);
    data = digest;
  }
  if (!ed25519_verify(key->key, data, sig->signature)) return Error{"the update signature does not match the package"};
  // Signed over the 64 signature bytes followed by the comment without its prefix, so a comment
  // moved over from another signature fails.
  if (!ed25519_verify(key->key, sig->signature + sig->trusted_comment, sig->global_signature))
    return Error{"the trusted comment of the update signature is not authentic"};
  return std::move(sig->trusted_comment);
}

}  // namespace farwick
