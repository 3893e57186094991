#include "state/session_store.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "state/file_io.hpp"
#include "state/paths.hpp"
#include "state/string_object.hpp"

namespace farwick {

std::string session_file_text(const SavedSession& s) {
  return write_string_object({{"email", s.email}, {"uid", s.uid}, {"refresh_token", s.refresh_token}});
}

std::optional<SavedSession> parse_session_file(std::string_view text) {
  auto m = read_string_object(text, {"email", "uid", "refresh_token"});
  if (!m) return std::nullopt;
  return SavedSession{(*m)["email"], (*m)["uid"], (*m)["refresh_token"]};
}

Result<void> save_session_to_disk(const SavedSession& s) {
  auto folder = settings_folder();
  if (!folder) return Error{"Could not save session.json: no home folder is known", ErrorKind::Io};
  return save_small_file(*folder / "session.json", session_file_text(s), 0600);
}

std::optional<SavedSession> load_session_from_disk() {
  auto folder = settings_folder();
  if (!folder) return std::nullopt;
  auto text = read_file(*folder / "session.json");
  if (!text) return std::nullopt;
  return parse_session_file(*text);
}

Result<void> delete_session_from_disk() {
  auto folder = settings_folder();
  if (!folder) return {};
  const auto file = *folder / "session.json";
  // unlink, not remove: a folder in its place is not ours to delete.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return Error{"Could not remove " + path_text(file) + ": " + std::strerror(errno), ErrorKind::Io};
  }
  return {};
}

}  // namespace farwick
