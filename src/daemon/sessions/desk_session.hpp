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

// Whether a `claude` this relay did not start names the session `id` in `working_dir` now: a
// conversation's session opened at the desk (`claude --resume <id>`, as "Continue at the computer"
// says), which the conversation's next prompt must not append to as well. Only a program that names
// the session counts here: one that names none may well be writing a session of its own. False
// where processes cannot be seen.
bool resumed_in_terminal(const std::string& working_dir, const std::string& id);

// The name of a fork of a session called `title`: "<title> (phone)", once however often it forks.
std::string phone_fork_name(const std::string& title);

// The wording of that refusal.
std::string no_such_session(const std::string& id, const std::string& project_name);

}  // namespace farwick::sessions
