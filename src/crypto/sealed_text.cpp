/*
 * Turns a plaintext into a prefixed, printable field value and back, authenticating the place
 * where it is stored along with it. seal_text() and open_text() add a UTF-8 check around
 * seal_bytes() and open_bytes(), which do the work. Both directions build the associated data
 * through text_place_bytes(), so a value opens only with the same text key and the same four place
 * strings it was sealed with.
 */
#include "crypto/sealed_text.hpp"

#include "crypto/base64url.hpp"
#include "crypto/crypto_primitives.hpp"
#include "platform/text.hpp"

namespace farwick {
namespace {

constexpr std::string_view kPlaceLabel = "farwick e2e1 text";

}  // namespace

// A change to the label or to the order of the parts makes values already sealed fail to open.
std::string text_place_bytes(const TextPlace& place) {
  return associated_data(kPlaceLabel, {place.uid, place.conversation, place.message, place.field});
}

bool is_sealed_text(std::string_view value) { return value.starts_with(kSealedTextPrefix); }

Result<std::string> seal_text(const AccountKeys& keys, const TextPlace& place, std::string_view plain,
                              std::optional<std::string_view> fixed_nonce) {
  if (!is_valid_utf8(plain)) return Error{"only UTF-8 text is sealed", ErrorKind::Invalid};
  return seal_bytes(keys, place, plain, fixed_nonce);
}

Result<std::string> seal_bytes(const AccountKeys& keys, const TextPlace& place, std::string_view plain,
                               std::optional<std::string_view> fixed_nonce) {
  auto chosen = gcm_nonce(fixed_nonce);
  if (!chosen) return chosen.failure();
  const std::string nonce = std::move(*chosen);
  auto sealed = gcm_seal(keys.text_key, nonce, text_place_bytes(place), plain);
  if (!sealed) return sealed.failure();
  // nonce ‖ sealed is encoded in one go: 12 bytes are a whole number of 3-byte groups.
  std::string out;
  // A 5-byte text leaves 12 + 21 = 33 bytes to encode, which take (33 * 4 + 2) / 3 = 44 letters
  // after the 5-letter prefix.
  out.reserve(kSealedTextPrefix.size() + ((nonce.size() + sealed->size()) * 4 + 2) / 3);
  out += kSealedTextPrefix;
  base64url_append(out, nonce);
  base64url_append(out, *sealed);
  return out;
}

Result<std::string> open_text(const AccountKeys& keys, const TextPlace& place, std::string_view value) {
  auto plain = open_bytes(keys, place, value);
  if (plain && !is_valid_utf8(*plain)) return Error{"the sealed text is not UTF-8", ErrorKind::Invalid};
  return plain;
}

Result<std::string> open_bytes(const AccountKeys& keys, const TextPlace& place, std::string_view value) {
  if (!is_sealed_text(value)) return Error{"the text is not end-to-end encrypted", ErrorKind::NotEncrypted};
  auto raw = base64url_decode(value.substr(kSealedTextPrefix.size()));
  if (!raw) return Error{"the sealed text is not base64url", ErrorKind::Invalid};
  // Exactly 28 bytes, nonce and tag alone, is a sealed empty text and goes on to be opened.
  if (raw->size() < kGcmNonceBytes + kGcmTagBytes) return Error{"the sealed text is too short", ErrorKind::Invalid};
  const std::string_view all(*raw);
  auto plain = gcm_open(keys.text_key, all.substr(0, kGcmNonceBytes), text_place_bytes(place),
                        all.substr(kGcmNonceBytes));
  return plain;
}

}  // namespace farwick
