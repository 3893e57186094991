// conversations.json: which `claude` session carries each conversation, so that a follow-up
// prompt resumes the session of the ones before it and the CLI remembers what was said.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace farwick {

// Oldest entries beyond this many are dropped (their conversations start afresh), which keeps the
// file well under the size limit of the settings readers.
inline constexpr std::size_t kMaxConversationSessions = 1000;

// The mapping in `folder`/conversations.json (owner-only, replaced atomically on every change).
// Every call reads the file again, and changes hold an flock on the folder from read to write, so
// several objects or processes on one folder never lose each other's entries. A file that is not
// valid is kept as conversations.json.invalid (replacing an older one), logged, and the mapping
// starts empty. Errors are Io when the file or folder cannot be read or written, Invalid for a
// key or folder name that is not UTF-8 or is too long to store.
class ConversationSessions {
 public:
  explicit ConversationSessions(std::filesystem::path folder);

  // The session id to pass to --resume for `key`; nothing when none is stored, or when it was made
  // in another working folder (the CLI keeps sessions per folder and would not find it there).
  Result<std::optional<std::string>> find(const std::string& key, const std::string& working_dir) const;

  // A new random id (UUID v4) for `key` in `working_dir`, stored before it is returned, replacing
  // any older one: pass it to --session-id.
  Result<std::string> create(const std::string& key, const std::string& working_dir) const;

  // Stores `session_id` (a session the CLI already has in `working_dir`) for `key`, replacing any
  // older one: the conversation continues that session from now on.
  Result<void> bind(const std::string& key, const std::string& working_dir, const std::string& session_id) const;

  // Every stored conversation key with its session id and folder.
  struct Stored {
    std::string key, session_id, working_dir;
  };
  Result<std::vector<Stored>> all() const;

  // Drops the entry of `key` if it still names `session_id`: the CLI said it does not know that
  // session, and a newer one made meanwhile must survive.
  Result<void> forget(const std::string& key, const std::string& session_id) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

// 36 characters 8-4-4-4-12 of hex digits: the only ids ever put on the CLI's command line.
bool is_session_uuid(const std::string& text);

}  // namespace farwick
