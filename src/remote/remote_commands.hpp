// farwick-remote's commands; each prints its outcome and gives the exit code (exit_codes.hpp).
#pragma once

#include "crypto/attachment_records.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/async.hpp"
#include "remote/remote_branch.hpp"
#include "remote/heartbeat_view.hpp"
#include "remote/remote_settings.hpp"

namespace farwick::remote {

struct SendRequest {
  std::optional<std::string> conversation;  // nothing: start a new one
  std::string prompt;
  std::chrono::seconds timeout;
  std::optional<std::string> project = std::nullopt;  // a new conversation's project: a name or id
  // The conversation's mode, model and effort from this prompt on (a new one's, chosen again, or
  // a change).
  std::optional<std::string> mode = std::nullopt;
  std::optional<std::string> computer = std::nullopt;  // the computer to run on: a host name or id
  std::optional<std::string> model = std::nullopt;
  std::optional<std::string> effort = std::nullopt;
  std::vector<AttachmentUpload> attachments = {};  // --attach, read and checked already
};

Task<int> run_login(RemoteSettings settings);
int run_logout(const RemoteSettings& settings);
Task<int> run_conversations(RemoteBranch& db);
Task<int> run_send(RemoteBranch& db, SendRequest request);
Task<int> run_heartbeat(RemoteBranch& db);
Task<int> run_cancel(RemoteBranch& db, std::string conversation);
Task<int> run_pair(RemoteBranch& db, std::string code);
Task<int> run_notify_test(RemoteBranch& db);
// The computer's CLI sessions (of the computer named `host`, else the only one; of one project or
// all), and `open`: a conversation bound to session `session`, its history printed and its key.
Task<int> run_sessions(RemoteBranch& db, std::optional<std::string> host, std::optional<std::string> project);
Task<int> run_open(RemoteBranch& db, std::string session, std::optional<std::string> host,
                   std::optional<std::string> project);
// The diff of what the last run of `conversation` changed (one file, or all with `file` empty),
// asked of the computer that ran it through a session request that is removed once read.
Task<int> run_changes(RemoteBranch& db, std::string conversation, std::string file);
// The line under an answer that changed files ("3 files changed +42 −7"), from the answer's
// record as read (its changes opened at their place); empty when it has none.
std::string changes_line(RemoteBranch& db, const std::string& conversation, const std::string& answer_key,
                         const nlohmann::json& answer);

// A text of a session request's answer at answer/<field>, opened where it was sealed.
std::string shown(RemoteBranch& db, const std::string& key, const std::string& field, const nlohmann::json& value);

// A tool use waiting for a decision: no decision on it yet, and its prompt still running.
struct OpenApproval {
  std::string id;
  std::string conversation;
  std::string message;
  std::string computer;  // the one running the prompt
  std::string kind;  // schema::kKindTool, kKindPlan, kKindQuestion
  std::string tool;
  std::string details;
  std::string plan;
  nlohmann::json questions = nlohmann::json::array();  // a question's, as read
  std::int64_t requested = 0;
  // Everything a person reads before deciding opened here; otherwise only a denial is offered.
  bool readable = true;
};
// The open requests of a whole branch (its texts opened), oldest first.
std::vector<OpenApproval> open_approvals(const nlohmann::json& branch);
void print_approval(const OpenApproval& a);  // ID, conversation, computer, tool, one line of details
Task<int> run_approvals(RemoteBranch& db);
// kNoLongerOpen when the request is not open (any more).
// `then`: a plan's next mode ("accept-edits" or "ask"; empty: ask). An approval of a request that
// does not read here is refused (kUsage, saying kUnreadableText); a question is answered, not approved.
Task<int> run_decide(RemoteBranch& db, std::string id, bool allow, std::string message, std::string then = {});
// Answers question `id`: each label goes to the question whose option it is; `other` (when not
// empty) to the one question left without one.
Task<int> run_answer(RemoteBranch& db, std::string id, std::vector<std::string> labels, std::string other);
// The answers for a question's own options: {question: label, several joined with ", "}, or why not.
Result<nlohmann::json> question_answers(const nlohmann::json& questions, const std::vector<std::string>& labels,
                                        const std::string& other);
Task<int> write_decision(RemoteBranch& db, const OpenApproval& a, bool allow, const std::string& message,
                         const std::string& then = {}, const std::string& answers = {});
// After a plan is approved: the conversation goes on in `then` ("accept-edits" or "ask"). Its own
// settings are written anew with that mode (sealed with the key) when they open here, beside the
// plain fields older peers read; settings that are gone stay gone (the next send asks for them).
Task<Result<DbReply>> adopt_plan_mode(RemoteBranch& db, const std::string& conversation, const std::string& then);
// Writes the decision on request `id` of a prompt, its texts sealed when the device holds the key.
Task<Result<DbReply>> put_decision(RemoteBranch& db, std::string conversation, std::string message, std::string id,
                                   bool allow, std::string reason, std::string then = {}, std::string answers = {});

// Before writing anything a computer must be able to open: kOk when this device may write, else
// kNotPaired after saying why (the account uses end-to-end encryption and this device holds no
// usable key, or one the account no longer uses), or the exit code of a failed read.
Task<int> check_paired(RemoteBranch& db);

// Sets `cancel: true` on one message (that child only; the other fields are left as they are).
Task<Result<DbReply>> write_cancel(RemoteBranch& db, const std::string& conversation, const std::string& message);

// Looks a conversation key up: kOk when it exists, else the exit code after saying why.
Task<int> check_conversation(RemoteBranch& db, const std::string& key);

// The last heartbeat, or nothing when there is none or it could not be read.
Task<std::optional<HeartbeatView>> fetch_heartbeat(RemoteBranch& db);

}  // namespace farwick::remote
