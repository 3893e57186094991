// session.json: the saved sign-in (never the ID token, never the password).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace farwick {

struct SavedSession {
  std::string email;
  std::string uid;
  std::string refresh_token;

  bool operator==(const SavedSession&) const = default;
};

std::string session_file_text(const SavedSession& s);
std::optional<SavedSession> parse_session_file(std::string_view text);

// Owner-only access (at most 0600) from the first byte; replaced atomically; a missing settings
// folder is created owner-only. Io ("Could not save PATH: reason") on failure.
Result<void> save_session_to_disk(const SavedSession& s);

// Nothing when the file is missing, unreadable or invalid.
std::optional<SavedSession> load_session_from_disk();

// A file that is not there counts as removed. Io ("Could not remove PATH: reason") when it stays,
// since the next --autostart would sign the user back in with it.
Result<void> delete_session_from_disk();

}  // namespace farwick
