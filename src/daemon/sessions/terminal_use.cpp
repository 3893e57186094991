/*
 * Tells `claude` processes from others by their arguments, then weighs a list of them against one
 * session. looks_in_use() stops at the first process in the session's folder that settles it;
 * without a list it goes by the transcript's age alone.
 */
#include "daemon/sessions/terminal_use.hpp"

#include <filesystem>

#include "state/conversation_sessions.hpp"

namespace farwick::sessions {

bool is_cli_command(const std::vector<std::string>& args) {
  auto named = [](const std::string& arg) {
    return std::filesystem::path(arg).filename().string().find("claude") != std::string::npos ||
           arg.find("/claude-code/") != std::string::npos;  // node …/@anthropic-ai/claude-code/cli.js
  };
  if (args.empty()) return false;
  if (named(args[0])) return true;
  // A script's runtime: the script it runs says what it is.
  const std::string runtime = std::filesystem::path(args[0]).filename().string();
  const bool interpreter = runtime == "node" || runtime == "bun" || runtime == "deno" || runtime.starts_with("python");
  return interpreter && args.size() > 1 && named(args[1]);
}

bool looks_in_use(const std::optional<std::vector<CliProcess>>& running, const SessionInUse& session,
                  std::chrono::system_clock::time_point now) {
  if (!running) return now - session.last_change < std::chrono::minutes(2);
  for (const CliProcess& p : *running) {
    if (p.cwd != session.working_dir) continue;
    bool names_one = false;
    for (const std::string& a : p.args) {
      if (a.find(session.id) != std::string::npos) return true;
      // Only the last 36 characters, a UUID's length, are tested, so `--resume=<uuid>` counts as
      // naming a session too. Such a process writes that one, so the newest-in-folder rule must
      // not apply to it.
      if (a.size() >= 36 && is_session_uuid(a.substr(a.size() - 36))) names_one = true;
    }
    if (!names_one && session.newest_in_folder) return true;
  }
  return false;
}

}  // namespace farwick::sessions
