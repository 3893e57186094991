/*
 * Stores, loads and deletes the kept sign-in as one small file in the given folder; a missing file
 * and one that cannot be parsed need no separate handling by callers.
 */
#include "remote/remote_session_file.hpp"

#include "state/file_io.hpp"

namespace farwick::remote {

std::filesystem::path remote_session_path(const std::filesystem::path& folder) {
  return folder / "remote-session.json";
}

std::optional<SavedSession> load_remote_session(const std::filesystem::path& folder) {
  auto text = read_file(remote_session_path(folder));
  if (!text) return std::nullopt;
  return parse_session_file(*text);
}

bool save_remote_session(const std::filesystem::path& folder, const SavedSession& session) {
  // Missing folders are made owner-only, like the program's own settings folder.
  return save_small_file(remote_session_path(folder), session_file_text(session), 0600).ok();
}

void delete_remote_session(const std::filesystem::path& folder) {
  // With an error code passed, a failed removal does not throw, and its result is dropped.
  std::error_code ec;
  std::filesystem::remove(remote_session_path(folder), ec);
}

}  // namespace farwick::remote
