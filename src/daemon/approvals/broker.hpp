// Room daemon/approvals/: a person's decision on a tool use, from the approval server's socket to
// the request on the branch and back to the CLI. It may use the rooms below it: cycle/, stream/,
// presence/ and those between in src/include_order.txt; never cli/ or prompts/.
//
// The relay's side of approvals. The broker accepts the connections of the approval servers
// (`farwick approval-server`, one per CLI run in ask mode) on an owner-only Unix socket and turns
// each tool call into a request of the run it belongs to; the run holds an ApprovalRun, reads
// the requests as they come and answers each once. No database here: the caller carries the
// requests to the remote client and its decisions back.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/approvals/decision.hpp"
#include "daemon/approvals/wire.hpp"
#include "platform/async.hpp"
#include "platform/result.hpp"

namespace farwick {

// `approvalTimeout` when relay.json does not say.
inline constexpr std::chrono::seconds kDefaultApprovalTimeout{600};

// The CLI's tools whose calls are a plan to review and questions to answer.
inline constexpr std::string_view kPlanTool = "ExitPlanMode";
inline constexpr std::string_view kQuestionTool = "AskUserQuestion";

// What the model is told with a denial that no person wrote.
inline constexpr std::string_view kApprovalTimedOut = "No answer from the remote client in time.";
inline constexpr std::string_view kApprovalDenied = "Denied from the remote client.";
inline constexpr std::string_view kApprovalCancelled = "The prompt was cancelled.";
inline constexpr std::string_view kApprovalStopped = "The relay on this computer stopped before an answer came.";

enum class ApprovalOutcome {
  Allowed,
  Denied,     // by the person
  TimedOut,   // no decision within the run's time limit
  Cancelled,  // the prompt was cancelled
  Stopped,    // the relay stopped, or the run ended, first
  Withdrawn,  // the CLI stopped asking (its approval server went away): nothing to answer
};

struct ApprovalSettlement {
  ApprovalOutcome outcome = ApprovalOutcome::Denied;
  std::string message;  // told to the model with a denial
  nlohmann::json answers = nullptr;              // with an allow: see approval_wire::Answer
  nlohmann::json updated_permissions = nullptr;
};

// The kinds of request: a tool use, a plan to review (ExitPlanMode), questions (AskUserQuestion).
enum class ApprovalKind { Tool, Plan, Question };

struct ApprovalRequest {
  std::string id;  // random, unique, fit for a database key
  ApprovalKind kind = ApprovalKind::Tool;
  std::string tool;
  nlohmann::json input;
  std::string tool_use_id;
  std::string details;  // approval_details(tool, input)
  std::string plan;     // a plan's Markdown
  nlohmann::json questions = nlohmann::json::array();  // a question's, as the CLI gave them
};

// One step of one request: first asked (`settled` empty), later settled, exactly once.
struct ApprovalUpdate {
  std::shared_ptr<const ApprovalRequest> request;
  std::optional<ApprovalSettlement> settled;
};

struct ApprovalHub;
struct ApprovalRunState;

// The approvals of one CLI run. Every method may be called from any thread. Ending the object
// settles what is still open as Stopped; calls that come later are denied at once.
class ApprovalRun {
 public:
  ApprovalRun(std::shared_ptr<ApprovalHub> hub, std::shared_ptr<ApprovalRunState> state);
  ApprovalRun(ApprovalRun&&) noexcept;
  ApprovalRun& operator=(ApprovalRun&&) noexcept;
  ~ApprovalRun();

  const std::string& id() const;

  // The approval server the CLI is to start for this run (see ask_permission_flags).
  approval_wire::ServerLaunch server() const;

  // The next update, in the order things happened; waits without a thread while there is none.
  // Nothing once the run is closed (cancel_all, a stop of the broker) and every update was read,
  // or when the awaiting coroutine is cancelled. One reader at a time.
  Task<std::optional<ApprovalUpdate>> next();

  // Answers an open request. False when the request is not open: unknown, or settled already
  // (a second decision is ignored, and logged).
  bool decide(const std::string& request_id, ApprovalDecision decision);

  // The prompt was cancelled: every open request is denied (Cancelled) at once, and so is every
  // later call; the run is closed.
  void cancel_all();

 private:
  void end();

  std::shared_ptr<ApprovalHub> hub_;
  std::shared_ptr<ApprovalRunState> state_;
};

struct ApprovalBrokerOptions {
  std::filesystem::path socket;  // the socket's path; empty: approval_socket_path()
  std::string server_program;    // the farwick executable the CLI starts as the approval server
};

class ApprovalBroker {
 public:
  ApprovalBroker(Executor executor, ApprovalBrokerOptions options);
  // As stop(), without waiting for the answers to go out.
  ~ApprovalBroker();
  ApprovalBroker(const ApprovalBroker&) = delete;
  ApprovalBroker& operator=(const ApprovalBroker&) = delete;

  // Makes the socket (owner-only; one left behind at the path is replaced) and accepts on it.
  // Io when it cannot; Failed after a stop.
  Result<void> start();

  // Denies every open request of every run (Stopped), closes the runs, takes no connection any
  // more and removes the socket. Completes once the denials are on their way.
  Task<> stop();

  // A new run whose calls wait at most `timeout` for a decision. Failed unless started.
  Result<ApprovalRun> open_run(std::chrono::milliseconds timeout = kDefaultApprovalTimeout);

 private:
  std::shared_ptr<ApprovalHub> hub_;
};

// <runtime folder>/approvals-<pid>.sock, the folder made when missing.
Result<std::filesystem::path> approval_socket_path();

}  // namespace farwick
