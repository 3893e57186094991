/*
 * Keeps a small JSON list of account ids on disk and reads it afresh on every call, with no copy
 * held in memory. read_memory sorts the file into absent, unusable or a list. The three public
 * functions differ in how they treat an unusable one: the query answers yes, adding leaves the
 * file alone, and forgetting overwrites it.
 */
#include "crypto/encryption_memory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/file_io.hpp"
#include "state/strict_json.hpp"

namespace farwick {
namespace {

struct Read {
  bool usable = true;
  std::vector<std::string> accounts;
};

Read read_memory(const std::filesystem::path& folder) {
  const auto file = folder / kEncryptionMemoryFileName;
  struct stat st{};
  // Only a missing file means nothing is remembered; another lstat error counts as unusable. lstat
  // does not follow links, so a dangling symlink is present, not missing.
  if (::lstat(file.c_str(), &st) != 0) return Read{errno == ENOENT, {}};
  auto text = read_small_file(file);
  if (!text) return Read{false, {}};
  auto doc = parse_strict_json(*text, RepeatedKeys{.anywhere = true, .watched = {}});
  if (!doc || !doc->is_object()) return Read{false, {}};
  auto list = doc->find("accounts");
  if (list == doc->end() || !list->is_array()) return Read{false, {}};
  Read out;
  for (const auto& uid : *list) {
    // One wrong entry makes the whole file unusable, so a damaged account id is not silently
    // skipped.
    if (!uid.is_string()) return Read{false, {}};
    out.accounts.push_back(uid.get<std::string>());
  }
  return out;
}

Result<void> write_memory(const std::filesystem::path& folder, const std::vector<std::string>& accounts) {
  const nlohmann::json doc{{"accounts", accounts}};
  return save_small_file(folder / kEncryptionMemoryFileName, doc.dump() + "\n", 0600);
}

}  // namespace

bool encryption_remembered(const std::filesystem::path& folder, std::string_view uid) {
  const Read r = read_memory(folder);
  return !r.usable || std::find(r.accounts.begin(), r.accounts.end(), uid) != r.accounts.end();
}

Result<void> remember_encryption(const std::filesystem::path& folder, std::string_view uid) {
  Read r = read_memory(folder);
  if (r.usable && std::find(r.accounts.begin(), r.accounts.end(), uid) != r.accounts.end()) return {};
  // An unusable file already refuses every plain prompt; it is left for its owner to look at.
  if (!r.usable) return {};
  r.accounts.emplace_back(uid);
  return write_memory(folder, r.accounts);
}

Result<bool> forget_encryption(const std::filesystem::path& folder, std::string_view uid) {
  Read r = read_memory(folder);
  const auto before = r.accounts.size();
  // An unusable file was read as an empty list, so nothing is erased from it; the `usable` test
  // below still sends it on to be rewritten.
  std::erase(r.accounts, std::string(uid));
  if (r.usable && before == r.accounts.size()) return false;
  if (auto saved = write_memory(folder, r.accounts); !saved) return saved.failure();
  return true;
}

}  // namespace farwick
