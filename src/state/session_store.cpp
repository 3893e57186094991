#include "state/session_store.hpp"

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

void save_session_to_disk(const SavedSession& s) {
  auto folder = settings_folder();
  if (!folder) return;
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  (void)replace_file_atomically(*folder / "session.json", session_file_text(s), 0600);
}

std::optional<SavedSession> load_session_from_disk() {
  auto folder = settings_folder();
  if (!folder) return std::nullopt;
  auto text = read_file(*folder / "session.json");
  if (!text) return std::nullopt;
  return parse_session_file(*text);
}

void delete_session_from_disk() {
  auto folder = settings_folder();
  if (!folder) return;
  std::error_code ec;
  std::filesystem::remove(*folder / "session.json", ec);
}

}  // namespace farwick
