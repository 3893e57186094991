#include "daemon/sessions/desk_session.hpp"

#include "daemon/sessions/terminal_use.hpp"

namespace farwick::sessions {

std::string no_such_session(const std::string& id, const std::string& project_name) {
  return "This computer has no session '" + id + "' in project '" + project_name + "'.";
}

Result<DeskSession> continue_desk_session(SessionLister& lister, const std::string& working_dir, const std::string& id,
                                          const std::string& project_name) {
  const auto config = cli_config_folder();
  auto found = lister.find(config, working_dir, id);
  if (!found) return Error{no_such_session(id, project_name), ErrorKind::Refused};
  const auto newest = lister.list(config, working_dir, 1);
  SessionInUse use{working_dir, id, !newest.empty() && newest.front().id == id,
                   std::chrono::system_clock::time_point(std::chrono::milliseconds(found->last_activity_ms))};
  DeskSession out{id, false, {}};
  if (looks_in_use(foreign_cli_processes(), use)) {
    out.fork = true;
    out.fork_name = phone_fork_name(found->title.empty() ? std::string("Session") : found->title);
  }
  return out;
}

bool resumed_in_terminal(const std::string& working_dir, const std::string& id) {
  const auto running = foreign_cli_processes();
  return running && looks_in_use(running, SessionInUse{working_dir, id, false, {}});
}

std::string phone_fork_name(const std::string& title) {
  static constexpr std::string_view kSuffix = " (phone)";
  return title.ends_with(kSuffix) ? title : title + std::string(kSuffix);
}

}  // namespace farwick::sessions
