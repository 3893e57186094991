// e2e-key.json beside session.json: this computer's copy of the account key.
//   {"uid": "<account>", "key": "<base64url of the 32 bytes>", "keyId": "<its key id>"}
// Owner-only (0600) in an owner-only folder (0700), replaced atomically. The uid ties the key to the
// account it was made or received for: signed in to another account, the key is not that account's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/account_key.hpp"
#include "platform/result.hpp"

namespace farwick {

inline constexpr std::string_view kAccountKeyFileName = "e2e-key.json";

struct StoredAccountKey {
  std::string uid;
  AccountKeys keys;
};

std::string account_key_file_text(std::string_view uid, const AccountKeys& keys);

// Invalid with the reason unless the text names the three keys as strings, the key is 32 bytes of
// base64url and the key id is the one derived from it.
Result<StoredAccountKey> parse_account_key_file(std::string_view text);

// Writes `folder`/e2e-key.json (creating `folder` owner-only and narrowing an existing one to 0700).
Result<void> save_account_key(const std::filesystem::path& folder, std::string_view uid, const AccountKeys& keys);

// Nothing when there is no file: encryption is off on this computer. An error when a file is there
// but cannot be used (unreadable, a folder in its place, invalid, or readable by other users):
// callers must treat that as "a key exists" and refuse plain prompts, never fall back to plaintext.
Result<std::optional<StoredAccountKey>> load_account_key(const std::filesystem::path& folder);

// Removes the file; a missing one counts as removed. Io when it stays.
Result<void> forget_account_key(const std::filesystem::path& folder);

}  // namespace farwick
