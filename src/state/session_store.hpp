// session.json: the saved sign-in (never the ID token, never the password).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace farwick {

struct SavedSession {
  std::string email;
  std::string uid;
  std::string refresh_token;

  bool operator==(const SavedSession&) const = default;
};

std::string session_file_text(const SavedSession& s);
std::optional<SavedSession> parse_session_file(std::string_view text);

// Owner-only access from the first byte; replaced atomically. Failures are ignored.
void save_session_to_disk(const SavedSession& s);
std::optional<SavedSession> load_session_from_disk();
void delete_session_from_disk();

}  // namespace farwick
