// A computer's sessions: the CLI's own, per project folder (and the working folder), with the
// Farwick conversation each one carries, for the remote clients and `farwick sessions`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "daemon/sessions/cli_session_store.hpp"
#include "platform/result.hpp"
#include "state/conversation_sessions.hpp"
#include "state/projects.hpp"

namespace farwick::sessions {

// A folder the CLI keeps sessions for: a project, or the working folder (id empty, named by its
// folder's own name).
struct SessionPlace {
  std::string project_id;
  std::string project_name;
  std::string folder;
};
std::vector<SessionPlace> session_places(const std::vector<Project>& projects, const std::string& working_dir);

// The places `name` (a project's name or id) picks: Invalid "This computer has no project 'X'.
// Its projects: …" when none. Without a name, all of them.
Result<std::vector<SessionPlace>> pick_places(const std::vector<SessionPlace>& places, const std::optional<std::string>& name);

struct ListedSession {
  SessionEntry entry;
  SessionPlace place;
  std::string conversation;  // the Farwick conversation it carries, or empty
  bool in_use = false;       // looks in use in a terminal (terminal_use.hpp)
};

// The newest sessions of each place (kListedSessions each), newest first over all.
std::vector<ListedSession> computer_sessions(SessionLister& lister, const std::vector<SessionPlace>& places,
                                             const std::vector<ConversationSessions::Stored>& conversations);

}  // namespace farwick::sessions
