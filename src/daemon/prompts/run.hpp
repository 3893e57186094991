// The CLI run of one claimed prompt: which session it runs in, what it shows while it works (the
// message's `progress` node), and how the remote client stops it (the message's `cancel: true`).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/branch_texts.hpp"
#include "crypto/prompt_settings.hpp"
#include "daemon/cli/live_text_plan.hpp"
#include "daemon/cli/runner.hpp"
#include "daemon/prompts/ledger.hpp"
#include "daemon/prompts/run_choice.hpp"
#include "daemon/cycle/relay_cycle.hpp"
#include "daemon/stream/snapshot_walk.hpp"
#include "platform/async.hpp"
#include "platform/http_client.hpp"
#include "state/projects.hpp"

namespace farwick {

struct PromptRunSettings {
  bool context = true;                    // a conversation's prompts run in one CLI session
  std::filesystem::path sessions_folder;  // where conversations.json lives
  LiveTextPacing live_text;  // how often the text so far and the step are written while it runs
  std::chrono::milliseconds cancel_check_interval{2000};  // how often `cancel` is read while it runs
  // relay.json's projects. With `use_projects` the conversation's `project` is read before the run
  // and names the folder it runs in; without (a computer that never had projects) every
  // conversation runs in the working folder, as before projects existed.
  std::vector<Project> projects;
  bool use_projects = false;
  // relay.json "permissions": the loosest mode a prompt runs in, whatever its conversation asks;
  // and "models", the names a conversation may choose.
  RunMode mode_limit = RunMode::Skip;
  std::vector<std::string> models = default_models();
  std::chrono::milliseconds approval_timeout{std::chrono::seconds(600)};  // per request
  std::string approval_server;  // the farwick executable the CLI starts as its approval server
  // While a request waits, its decision is read on every change the event stream reports and at
  // least this often (for relays without a stream).
  std::chrono::milliseconds decision_check_interval{1000};
  // The account key as it was when the prompt was claimed: progress, chunks and approval details
  // are sealed with it, and decisions opened. Without a key they are written as they are.
  BranchTexts texts;
  // The prompt's own settings (prompt_settings.hpp), when it carries them: its mode, model, effort
  // and project decide the run, and the conversation's fields are not read. Without (an older
  // client's plain prompt) the conversation's `project`, `mode` (else `permissions`), `model` and
  // `effort` are read as before.
  std::optional<PromptSettings> bound;
  // The prompt's attachments (attachment_handover.hpp): pictures beside its text, and the folders
  // the CLI may read.
  std::vector<PictureBlock> pictures;
  std::vector<std::string> add_dirs;
};

// relay.json's choices (read now, so a change applies to the next prompt) and the settings folder;
// without a settings folder every prompt runs fresh.
PromptRunSettings prompt_run_settings();

struct PromptAnswer {
  std::string text;
  bool error = false;
  bool stopped = false;    // the relay was stopped while the CLI ran: text is kStoppedAnswer
  bool cancelled = false;  // the remote client cancelled it: text is kCancelledAnswer
  std::optional<double> cost_usd = {};
  std::optional<std::int64_t> duration_ms = {};
  std::string mode = {};   // how it ran (mode_word), when it ran
  std::string model = {};
  std::vector<std::string> written_files = {};  // what the CLI's file tools wrote (the stream's tool uses)
  std::string changes = {};  // what the run changed: the changes text, "" for nothing (run_watch.hpp)
};

// Runs the CLI for `p` (claimed by the caller) with --output-format stream-json --verbose and,
// when context is on, --session-id (the conversation's first prompt) or --resume. The answer text
// is the result line's text exactly, else today's plain rules over stdout, stderr and the exit
// status. While it runs: the text so far as chunks under `progress` and {text, step, updated}
// beside them (paced by live_text, see LiveTextPlan), and `cancel` read every cancel_check_interval. The CLI runs at most twice, the second
// time only when it refused to resume an unknown session before doing anything.
//
// The run is reachable through `ledger` while it lives: ledger.request_cancel (the event stream
// calls it when the message's `cancel` turns true) ends its CLI and answers kCancelledAnswer; a
// cancel asked for before it started answers so without starting the CLI.
// Cancelling the awaiting coroutine (the relay's stop) ends the CLI and answers kStoppedAnswer.
//
// The run's mode, model and effort are `choice` under the computer's limit (decide_run): a model
// or effort the computer does not offer is answered with an error and nothing runs. In every mode
// but Skip the CLI asks a broker of this run before each tool use its mode leaves to ask, and
// before leaving plan mode (ExitPlanMode) and asking questions (AskUserQuestion); each request is
// written on the prompt (approvals/{id}) and waits for the decision written there, at most
// approval_timeout. A cancel denies every open request before the CLI is ended. When the broker
// cannot be started the answer says so and nothing runs.
Task<PromptAnswer> run_prompt(HttpClient& http, Cycle& c, PromptLedger& ledger, const PendingPrompt& p,
                              PromptRunSettings settings, RunChoice choice);
// As above with the choice of the prompt's own settings (settings_run_choice of settings.bound),
// else read from the conversation (conversation_run_choice).
Task<PromptAnswer> run_prompt(HttpClient& http, Cycle& c, PromptLedger& ledger, const PendingPrompt& p,
                              PromptRunSettings settings);

// run_prompt with prompt_run_settings(), `texts`, `bound` and the attachments' pictures and folders,
// or kStoppedAnswer without running when the relay is already stopping.
Task<PromptAnswer> run_claimed_prompt(HttpClient& http, Cycle& c, PromptLedger& ledger, const PendingPrompt& p,
                                      BranchTexts texts, std::optional<PromptSettings> bound,
                                      std::vector<PictureBlock> pictures, std::vector<std::string> add_dirs);

}  // namespace farwick
