// The computer's answers to remote clients' questions about its CLI sessions (the records at
// _sessionRequests/{id}, branch_schema.hpp): the list of sessions per project, and a page of one
// session's history. Read and answered only when a client asks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/branch_texts.hpp"
#include "daemon/sessions/cli_session_store.hpp"
#include "platform/async.hpp"
#include "platform/branch_client.hpp"
#include "platform/branch_schema.hpp"
#include "state/projects.hpp"

namespace farwick::sessions {

struct SessionAnswerContext {
  std::string computer;           // this installation's id
  std::string working_dir;
  std::vector<Project> projects;  // relay.json's
  std::optional<std::filesystem::path> settings_folder;  // where conversations.json lives
  BranchTexts texts;              // titles, names, texts and errors are sealed with it
  // Questions of other kinds, by kind, answered by the rooms above this one (a run's diff): the
  // answer record for request `id`.
  using OtherQuestion = std::function<Task<nlohmann::ordered_json>(BranchClient& db, std::string id, nlohmann::json request)>;
  std::map<std::string, OtherQuestion> other_questions;
};

// The answer record for request `id` (reads the store; run it off the runtime's threads).
nlohmann::ordered_json session_answer(SessionLister& lister, const SessionAnswerContext& context, const std::string& id,
                                      const schema::SessionRequest& request);

class SessionRequestWorker {
 public:
  SessionRequestWorker();
  ~SessionRequestWorker();

  // Answers every unanswered request addressed to this computer, and removes this computer's
  // requests older than schema::kSessionRequestLifetimeMs (their clients have gone).
  Task<> answer_open_requests(BranchClient& db, SessionAnswerContext context, std::int64_t now_ms);

 private:
  asio::thread_pool files_{1};  // the store is read here, never on a runtime thread
  SessionLister lister_;
};

}  // namespace farwick::sessions
