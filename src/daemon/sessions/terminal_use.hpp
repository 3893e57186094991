// Whether a session looks in use in a terminal: a `claude` program this relay did not start runs
// in the session's folder, and either names the session on its command line or names none (it is
// then writing that folder's newest session, which it started or continued). Where processes
// cannot be seen, a transcript changed within the last two minutes counts as in use.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace farwick::sessions {

struct CliProcess {
  int pid = 0;
  std::string cwd;
  std::vector<std::string> args;
  std::string parent = {};  // the name of the program that started it ("farwick" for a relay's run)
};

// The `claude` programs running now as this user, leaving out those this process started; nothing
// where the platform does not let us tell.
std::optional<std::vector<CliProcess>> foreign_cli_processes();

// Whether `args` (argv[0] first) start the `claude` CLI: argv[0], or the script a runtime (node,
// python, …) runs,
// has "claude" in its name.
bool is_cli_command(const std::vector<std::string>& args);

struct SessionInUse {
  std::string working_dir;
  std::string id;
  bool newest_in_folder = false;
  std::chrono::system_clock::time_point last_change;
};

bool looks_in_use(const std::optional<std::vector<CliProcess>>& running, const SessionInUse& session,
                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace farwick::sessions
