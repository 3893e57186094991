// One text sealed end to end, as it is written in a record's field:
//   "e2e1." + base64url(12-byte random nonce ‖ AES-256-GCM ciphertext ‖ 16-byte tag)
// under the account's text key, with associated data that binds it to its place:
//   "farwick e2e1 text" ‖ lp(uid) ‖ lp(conversation key) ‖ lp(message key) ‖ lp(field name)
// where lp(s) is the 4-byte big-endian length of s followed by its UTF-8 bytes. A sealed text
// copied to another account, conversation, message or field does not open.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/account_key.hpp"
#include "platform/result.hpp"

namespace farwick {

inline constexpr std::string_view kSealedTextPrefix = "e2e1.";

struct TextPlace {
  std::string_view uid;
  std::string_view conversation;  // the conversation's key under /sessions/{uid}
  std::string_view message;       // the message's key in its conversation
  std::string_view field;         // "text", "progress", "step", ...
};

// The associated data of a place, as described above.
std::string text_place_bytes(const TextPlace& place);

// Whether a field's value is written in the sealed form (it may still not open).
bool is_sealed_text(std::string_view value);

// The sealed form of `plain` (UTF-8; Invalid otherwise). `fixed_nonce` is for test vectors only:
// two texts sealed under one key with one nonce give both away. Failed if no random bytes.
Result<std::string> seal_text(const AccountKeys& keys, const TextPlace& place, std::string_view plain,
                              std::optional<std::string_view> fixed_nonce = std::nullopt);

// The text sealed at `place`, or an error of one of these kinds, never an exception:
//   NotEncrypted  the value lacks the "e2e1." prefix (a plain text)
//   Invalid       prefixed but not base64url, too short, or not UTF-8 once opened
//   NotAuthentic  does not open: sealed under another key, forged, or moved from another place
Result<std::string> open_text(const AccountKeys& keys, const TextPlace& place, std::string_view value);

// The same form for bytes that need not be UTF-8 (a piece of an attached file): sealed and opened
// exactly as a text is, without the UTF-8 checks.
Result<std::string> seal_bytes(const AccountKeys& keys, const TextPlace& place, std::string_view plain,
                               std::optional<std::string_view> fixed_nonce = std::nullopt);
Result<std::string> open_bytes(const AccountKeys& keys, const TextPlace& place, std::string_view value);

}  // namespace farwick
