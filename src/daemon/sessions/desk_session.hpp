// A conversation that continues a session made at the desk: how its first prompt runs.
#pragma once

#include <string>

#include "daemon/sessions/cli_session_store.hpp"
#include "platform/result.hpp"

namespace farwick::sessions {

struct DeskSession {
  std::string id;
  bool fork = false;       // in use in a terminal: continued under a new id
  std::string fork_name;   // "<title> (phone)" when forked
};

// The session `id` of `working_dir` in the CLI's store, forked when it looks in use in a terminal.
// Refused when the store has no such session there: "This computer has no session '<id>' in
// project '<name>'."
Result<DeskSession> continue_desk_session(SessionLister& lister, const std::string& working_dir, const std::string& id,
                                          const std::string& project_name);

// The wording of that refusal.
std::string no_such_session(const std::string& id, const std::string& project_name);

}  // namespace farwick::sessions
