/*
 * Keeps an account key on disk as a small JSON object and accepts it back only when its parts
 * agree. Saving writes what account_key_file_text builds; loading passes the file's text to
 * parse_account_key_file, which derives the text key anew, since the file holds only the raw key
 * and its id.
 */
#include "crypto/account_key_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crypto/base64url.hpp"
#include "crypto/crypto_primitives.hpp"
#include "state/file_io.hpp"
#include "state/paths.hpp"
#include "state/string_object.hpp"

namespace farwick {

std::string account_key_file_text(std::string_view uid, const AccountKeys& keys) {
  std::string key = base64url_encode(keys.raw);
  std::string text = write_string_object({{"uid", std::string(uid)}, {"key", key}, {"keyId", keys.key_id}}) + "\n";
  wipe(key);
  return text;
}

Result<StoredAccountKey> parse_account_key_file(std::string_view text) {
  auto fields = parse_string_object(text, {"uid", "key", "keyId"});
  if (!fields) return fields.failure();
  auto raw = base64url_decode((*fields)["key"]);
  // Wiped before the decoded key is judged, so the error returns below do not skip it.
  wipe((*fields)["key"]);
  if (!raw || raw->size() != kAccountKeyBytes) return Error{"the key is not 32 bytes of base64url", ErrorKind::Invalid};
  auto keys = account_keys_from(*raw);
  wipe(*raw);
  if (!keys) return keys.failure();
  // The stored id is redundant on purpose: a key that was altered but still decodes to 32 bytes
  // derives another id and is refused here.
  if (keys->key_id != (*fields)["keyId"]) return Error{"the key id does not match the key", ErrorKind::Invalid};
  if ((*fields)["uid"].empty()) return Error{"the uid is empty", ErrorKind::Invalid};
  return StoredAccountKey{(*fields)["uid"], std::move(*keys)};
}

Result<void> save_account_key(const std::filesystem::path& folder, std::string_view uid, const AccountKeys& keys) {
  std::string text = account_key_file_text(uid, keys);
  auto saved = save_small_file(folder / kAccountKeyFileName, text, 0600);
  // Comes before the result is looked at, so a failed save wipes the text too.
  wipe(text);
  if (!saved) return saved;
  // An existing settings folder keeps its mode in save_small_file; this file needs it owner-only.
  if (::chmod(folder.c_str(), 0700) != 0) {
    return Error{"Could not make " + path_text(folder) + " owner-only: " + std::strerror(errno), ErrorKind::Io};
  }
  return {};
}

Result<std::optional<StoredAccountKey>> load_account_key(const std::filesystem::path& folder) {
  const auto file = folder / kAccountKeyFileName;
  struct stat st{};
  // lstat does not follow links, so a dangling symlink counts as a file that is there and fails on
  // reading, instead of passing for "no key".
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<StoredAccountKey>{};
    return Error{"Could not read " + path_text(file) + ": " + std::strerror(errno), ErrorKind::Io};
  }
  auto text = read_small_file(file);
  if (!text) return text.failure();
  // stat follows a link to the file whose mode matters. Any group or other bit is enough: 0640 &
  // 077 leaves 040 and is refused, 0600 leaves 0.
  if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    char mode[8];
    // The mask drops the file type bits, leaving at most four octal digits, which fit `mode` with
    // the closing zero.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    wipe(*text);
    return Error{path_text(file) + " is readable by other users (mode " + mode + "); make it owner-only (chmod 600)",
                 ErrorKind::Invalid};
  }
  auto stored = parse_account_key_file(*text);
  wipe(*text);
  if (!stored) return Error{path_text(file) + " is invalid: " + stored.error(), ErrorKind::Invalid};
  return std::optional<StoredAccountKey>(std::move(*stored));
}

Result<void> forget_account_key(const std::filesystem::path& folder) {
  const auto file = folder / kAccountKeyFileName;
  // unlink, not remove: a folder in its place is not ours to delete.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return Error{"Could not remove " + path_text(file) + ": " + std::strerror(errno), ErrorKind::Io};
  }
  return {};
}

}  // namespace farwick
