#include "daemon/sessions/computer_sessions.hpp"

#include <algorithm>
#include <filesystem>

#include "daemon/sessions/terminal_use.hpp"

namespace farwick::sessions {

std::vector<SessionPlace> session_places(const std::vector<Project>& projects, const std::string& working_dir) {
  std::vector<SessionPlace> out;
  for (const auto& p : projects) out.push_back({p.id, p.name, p.path});
  const bool among = std::any_of(projects.begin(), projects.end(), [&](const Project& p) { return p.path == working_dir; });
  if (!working_dir.empty() && !among) {
    out.push_back({"", std::filesystem::path(working_dir).filename().string(), working_dir});
  }
  return out;
}

Result<std::vector<SessionPlace>> pick_places(const std::vector<SessionPlace>& places, const std::optional<std::string>& name) {
  if (!name) return places;
  std::vector<SessionPlace> out;
  std::string names;
  for (const auto& p : places) {
    if (p.project_name == *name || (!p.project_id.empty() && p.project_id == *name)) out.push_back(p);
    names += (names.empty() ? "" : ", ") + p.project_name;
  }
  if (out.empty()) return Error{"This computer has no project '" + *name + "'. Its projects: " + names + ".", ErrorKind::Invalid};
  return out;
}

std::vector<ListedSession> computer_sessions(SessionLister& lister, const std::vector<SessionPlace>& places,
                                             const std::vector<ConversationSessions::Stored>& conversations) {
  const auto config = cli_config_folder();
  const auto running = foreign_cli_processes();
  const auto now = std::chrono::system_clock::now();
  std::vector<ListedSession> out;
  for (const auto& place : places) {
    auto entries = lister.list(config, place.folder);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      ListedSession s{std::move(entries[i]), place, {}, false};
      for (const auto& c : conversations) {
        if (c.session_id == s.entry.id && c.working_dir == place.folder) s.conversation = c.key;
      }
      const auto changed = std::chrono::system_clock::time_point(std::chrono::milliseconds(s.entry.last_activity_ms));
      s.in_use = looks_in_use(running, {place.folder, s.entry.id, i == 0, changed}, now);
      out.push_back(std::move(s));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const ListedSession& a, const ListedSession& b) {
    return a.entry.last_activity_ms > b.entry.last_activity_ms;
  });
  return out;
}

}  // namespace farwick::sessions
