#include "state/conversation_sessions.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "state/file_io.hpp"
#include "state/folder_lock.hpp"
#include "state/strict_json.hpp"
#include "state/paths.hpp"

namespace farwick {
namespace {

using json = nlohmann::json;

constexpr const char* kFileName = "conversations.json";
// Room for the entries within the settings readers' limit, whatever their keys and folders.
constexpr std::size_t kMaxWrittenBytes = 768 * 1024;
constexpr std::size_t kMaxKeyBytes = 1024;
constexpr std::size_t kMaxFolderBytes = 8192;

struct Entry {
  std::string session_id;
  std::string working_dir;
  std::int64_t created = 0;  // milliseconds since the epoch: the oldest go first when full
};

using Entries = std::map<std::string, Entry>;

Error io_error(std::string text) { return Error{std::move(text), ErrorKind::Io}; }

// The entries of a file's text, or why it is not one of ours.
Result<Entries> parse_entries(std::string_view text) {
  auto invalid = [](std::string why) { return Error{std::move(why), ErrorKind::Invalid}; };
  auto parsed = parse_strict_json(text, RepeatedKeys{true, {}});
  if (!parsed) return parsed.failure();
  const json& doc = *parsed;
  if (!doc.is_object()) return invalid("not a JSON object");
  auto list = doc.find("conversations");
  if (list == doc.end() || !list->is_object()) return invalid("no \"conversations\" object");
  Entries out;
  for (const auto& [key, value] : list->items()) {
    const auto id = value.find("session_id");
    const auto dir = value.find("working_dir");
    const auto created = value.find("created");
    if (!value.is_object() || id == value.end() || !id->is_string() || !is_session_uuid(id->get<std::string>()) ||
        dir == value.end() || !dir->is_string() || created == value.end() || !created->is_number_integer()) {
      return invalid("the entry of \"" + key + "\" is not a session");
    }
    out.emplace(key, Entry{id->get<std::string>(), dir->get<std::string>(), created->get<std::int64_t>()});
  }
  return out;
}

// The written form: the newest entries that fit, one line per conversation.
std::string entries_text(const Entries& entries) {
  std::vector<std::pair<const std::string*, const Entry*>> newest;
  for (const auto& [key, e] : entries) newest.emplace_back(&key, &e);
  std::stable_sort(newest.begin(), newest.end(),
                   [](const auto& a, const auto& b) { return a.second->created > b.second->created; });
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  for (const auto& [key, e] : newest) {
    if (lines.size() == kMaxConversationSessions) break;
    json entry{{"session_id", e->session_id}, {"working_dir", e->working_dir}, {"created", e->created}};
    std::string line = "    " + json(*key).dump() + ": " + entry.dump();
    if (bytes + line.size() + 2 > kMaxWrittenBytes) break;
    bytes += line.size() + 2;
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());  // a stable order, so a diff of two versions reads well
  std::string out = "{\n  \"conversations\": {";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    out += lines[i];
  }
  out += lines.empty() ? "}\n}\n" : "\n  }\n}\n";
  return out;
}

std::optional<std::string> new_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return std::nullopt;
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4: random
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}


// The stored entries: none when there is no file yet. An invalid file is moved aside (and none
// returned) only under the folder lock; without it, Invalid is returned so the caller can retry
// holding it, and a reader never moves away a file that a writer has just put in place.
Result<Entries> load(const std::filesystem::path& file, bool locked) {
  std::string why;
  for (int attempt = 0;; ++attempt) {
    auto text = read_small_file(file);
    if (text) {
      auto parsed = parse_entries(text.value());
      if (parsed) return parsed;
      why = parsed.error();
    } else if (text.kind() == ErrorKind::Invalid) {
      why = text.error();
    } else {
      struct stat st{};
      if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return Entries{};
      // The first writer may have put the file in place since the read failed: read again.
      if (attempt < 2 && S_ISREG(st.st_mode)) continue;
      return io_error(text.error());
    }
    break;
  }
  if (!locked) return Error{why, ErrorKind::Invalid};
  if (!keep_invalid_file(file, "conversations", why, "starting afresh", "")) return io_error("Could not read " + path_text(file) + ": " + why);
  return Entries{};
}

Result<void> check_names(const std::string& key, const std::string& working_dir) {
  if (key.empty() || key.size() > kMaxKeyBytes || !is_valid_utf8(key)) {
    return Error{"A conversation key must be 1 to 1024 bytes of UTF-8", ErrorKind::Invalid};
  }
  if (working_dir.size() > kMaxFolderBytes || !is_valid_utf8(working_dir)) {
    return Error{"A working folder name must be at most 8192 bytes of UTF-8", ErrorKind::Invalid};
  }
  return {};
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

bool is_session_uuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

ConversationSessions::ConversationSessions(std::filesystem::path folder)
    : folder_(std::move(folder)), file_(folder_ / kFileName) {}

Result<std::optional<std::string>> ConversationSessions::find(const std::string& key,
                                                              const std::string& working_dir) const {
  if (auto ok = check_names(key, working_dir); !ok) return ok.failure();
  // Replacements are atomic, so a read without the lock sees one whole version.
  auto entries = load(file_, false);
  if (!entries && entries.kind() == ErrorKind::Invalid) {
    auto lock = FolderLock::take(folder_);
    if (!lock) return lock.failure();
    entries = load(file_, true);
  }
  if (!entries) return entries.failure();
  auto it = entries->find(key);
  if (it == entries->end() || it->second.working_dir != working_dir) return std::optional<std::string>();
  return std::optional<std::string>(it->second.session_id);
}

Result<std::string> ConversationSessions::create(const std::string& key, const std::string& working_dir) const {
  if (auto ok = check_names(key, working_dir); !ok) return ok.failure();
  auto id = new_uuid();
  if (!id) return Error{"Could not make a session id: no random bytes", ErrorKind::Failed};
  if (auto bound = bind(key, working_dir, *id); !bound) return bound.failure();
  return *id;
}

Result<void> ConversationSessions::bind(const std::string& key, const std::string& working_dir,
                                        const std::string& session_id) const {
  if (auto ok = check_names(key, working_dir); !ok) return ok.failure();
  if (!is_session_uuid(session_id)) return Error{"Not a session id: " + session_id, ErrorKind::Invalid};
  auto lock = FolderLock::take(folder_);
  if (!lock) return lock.failure();
  auto entries = load(file_, true);
  if (!entries) return entries.failure();
  (*entries)[key] = Entry{session_id, working_dir, now_ms()};
  return replace_file_atomically(file_, entries_text(*entries), 0600);
}

Result<std::vector<ConversationSessions::Stored>> ConversationSessions::all() const {
  auto entries = load(file_, false);
  if (!entries && entries.kind() == ErrorKind::Invalid) {
    auto lock = FolderLock::take(folder_);
    if (!lock) return lock.failure();
    entries = load(file_, true);
  }
  if (!entries) return entries.failure();
  std::vector<Stored> out;
  for (const auto& [key, e] : *entries) out.push_back({key, e.session_id, e.working_dir});
  return out;
}

Result<void> ConversationSessions::forget(const std::string& key, const std::string& session_id) const {
  // Nothing to change (the common case when there is no file yet): no lock, no folder made.
  if (auto seen = load(file_, false); seen) {
    auto it = seen->find(key);
    if (it == seen->end() || it->second.session_id != session_id) return {};
  }
  auto lock = FolderLock::take(folder_);
  if (!lock) return lock.failure();
  auto entries = load(file_, true);
  if (!entries) return entries.failure();
  auto it = entries->find(key);
  if (it == entries->end() || it->second.session_id != session_id) return {};
  entries->erase(it);
  return replace_file_atomically(file_, entries_text(*entries), 0600);
}

}  // namespace farwick
