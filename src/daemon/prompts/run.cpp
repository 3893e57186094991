#include "daemon/prompts/run.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <memory>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "daemon/prompts/answer_texts.hpp"
#include "daemon/approvals/follow.hpp"
#include "daemon/changes/run_watch.hpp"
#include "daemon/cli/runner.hpp"
#include "daemon/cli/stream_reader.hpp"
#include "daemon/cli/live_text_plan.hpp"
#include "daemon/cycle/loop_stop.hpp"
#include "daemon/cli/progress_chunk_write.hpp"
#include "platform/branch_schema.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "daemon/sessions/desk_session.hpp"
#include "daemon/sessions/session_title.hpp"
#include "daemon/sessions/transcript_line.hpp"
#include "state/conversation_sessions.hpp"
#include "state/paths.hpp"
#include "state/relay_options.hpp"
#include "updates/update_platform.hpp"

namespace farwick {
namespace {

using ojson = nlohmann::ordered_json;
using Strand = asio::strand<Executor>;

// What the relay and the remote client's cancel share with one run. Touched on its strand only.
struct RunControl {
  explicit RunControl(Strand s) : strand(s), wake(s), pause(s) { wake.expires_at(asio::steady_timer::time_point::max()); }
  Strand strand;
  asio::steady_timer wake;  // cancelled when a cancel is asked for
  bool cancel_requested = false;
  bool finished = false;     // the CLI of the current attempt has ended
  asio::steady_timer pause;  // the cancel poller's pause
  std::shared_ptr<ApprovalFollow> approvals;  // in every mode but Skip
  RunMode mode = RunMode::Skip;               // the mode it runs in, under the computer's limit
  std::vector<std::string> choice_flags;      // --model, --effort
};

// The CLI's stdout as it arrives, read on the run's strand.
struct LiveOutput {
  explicit LiveOutput(Strand s) : changed(s) { changed.expires_at(asio::steady_timer::time_point::max()); }
  void take(std::string_view bytes) {
    if (auto fed = reader.feed(bytes); !fed && !overlong_logged) {
      overlong_logged = true;
      log_line("[daemon] " + fed.error());
    }
    changed.cancel();
  }
  // A request waiting for a decision is what the run is doing, whatever the CLI said last.
  void show_waiting(std::string tool) {
    waiting_tool = std::move(tool);
    changed.cancel();
  }
  std::string step() const { return waiting_tool.empty() ? reader.step() : waiting_step(waiting_tool); }

  CliStreamReader reader;
  asio::steady_timer changed;  // cancelled on every piece of output
  bool overlong_logged = false;
  std::string waiting_tool;
};

std::string last_chars(const std::string& text, std::size_t n) {
  std::size_t i = text.size();
  for (std::size_t seen = 0; i > 0 && seen < n;) {
    --i;
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++seen;  // the first byte of a character
  }
  return text.substr(i);
}

// The last non-blank line of the answer so far, at most 200 characters: one line on the control page.
std::string last_line_of(const std::string& text) {
  const std::size_t end = text.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return {};
  const std::size_t newline = text.find_last_of('\n', end);
  const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
  return last_chars(text.substr(start, end + 1 - start), 200);
}

// Runs the CLI; its end wakes the loops beside it, which then end too.
Task<> run_child_into(std::optional<Result<ChildOutcome>>& out, std::shared_ptr<RunControl> control,
                      std::shared_ptr<LiveOutput> live, std::string claude_path, std::string working_dir,
                      std::string prompt, ClaudeInvocation invocation) {
  auto ran = co_await run_claude_process(std::move(claude_path), std::move(working_dir), std::move(prompt),
                                         std::move(invocation));
  out.emplace(std::move(ran));
  control->finished = true;
  control->wake.cancel();
  control->pause.cancel();
  live->changed.cancel();
}

// Publishes the run's text as it grows and its current step (see LiveTextPlan): chunks appended
// under the progress node, and its older fields patched beside them, one write at a time; output
// that comes during a write goes into the next one.
Task<> write_progress(BranchClient& db, AppState& state, const PendingPrompt& p, std::shared_ptr<LiveOutput> live,
                      std::shared_ptr<RunControl> control, LiveTextPacing pacing, BranchTexts texts) {
  co_await asio::this_coro::throw_if_cancelled(false);
  using Clock = LiveTextPlan::Clock;
  LiveTextPlan plan(pacing);
  bool failure_logged = false;
  for (;;) {
    if (control->finished || control->cancel_requested || co_await stop_requested()) co_return;
    const std::string& text = live->reader.text();
    const std::string step = live->step();
    const auto now = Clock::now();
    std::optional<Result<HttpResponse>> sent;
    if (std::string chunk(plan.chunk_due(text, now)); !chunk.empty()) {
      const std::size_t bytes = chunk.size();
      const std::uint64_t number = plan.chunk_number();
      sent = co_await write_progress_chunk(db, texts, p.conversation, p.message, number, std::move(chunk));
      plan.chunk_tried(bytes, written(*sent), now);
    } else if (auto summary = plan.summary_due(text, step, now)) {
      plan.summary_done(*summary, text.size(), now);
      RunProgress shown{summary->step, last_line_of(last_chars(text, kProgressTextChars))};
      co_await state.progress.set(std::move(shown));
      if (!summary->text && !summary->step_changed) continue;
      std::optional<std::string> shown_text = summary->text;
      sent = co_await write_progress_summary(db, texts, p.conversation, p.message, std::move(shown_text),
                                             summary->step);
    } else {
      // Nothing due now: wait for new output or for the time something falls due.
      live->changed.expires_at(plan.next_due(text, step));
      (void)co_await live->changed.async_wait(as_tuple_awaitable);
      continue;
    }
    if (!written(*sent) && !failure_logged && !(co_await stop_requested())) {
      failure_logged = true;  // once per run: the run goes on, its progress as far as it got
      log_line("[daemon] Could not write the progress: " + failure_of(*sent));
    }
  }
}

// Completes with true once a cancel was asked for through request_cancel_of.
Task<bool> wait_for_cancel_request(std::shared_ptr<RunControl> control) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (control->cancel_requested) co_return true;
    if (control->finished || co_await stop_requested()) co_return false;
    auto [ec] = co_await control->wake.async_wait(as_tuple_awaitable);
    if (control->cancel_requested) co_return true;
    if (ec == asio::error::operation_aborted) co_return false;  // the run ended or is being stopped
  }
}

// Reads the message's `cancel` every interval, for when no event stream tells of it.
Task<bool> poll_for_cancel(BranchClient& db, const PendingPrompt& p, std::shared_ptr<RunControl> control,
                           std::chrono::milliseconds interval) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const DbPath address = schema::message_field(p.conversation, p.message, schema::kCancel);
  for (;;) {
    if (control->finished || control->cancel_requested) co_return false;
    control->pause.expires_after(interval);
    auto [ec] = co_await control->pause.async_wait(as_tuple_awaitable);
    if (ec == asio::error::operation_aborted || control->finished || co_await stop_requested()) co_return false;
    auto reply = co_await db.get(address);
    if (co_await stop_requested()) co_return false;
    if (reply && reply->status == 200 && trim_unicode_space(reply->body) == "true") {
      control->cancel_requested = true;
      co_return true;
    }
  }
}

// The conversation's `project`: nothing when it has none (or not a string, as written by no client
// of ours). An error when it cannot be read.
Task<Result<std::optional<std::string>>> project_of(BranchClient& db, const std::string& conversation) {
  auto reply = co_await db.get(schema::conversation_project(conversation));
  if (!reply) co_return reply.failure();
  if (reply->status != 200) co_return Error{"HTTP " + status_text(reply->status), ErrorKind::Failed};
  auto value = nlohmann::json::parse(reply->body, nullptr, false);
  if (!value.is_string()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>{value.get<std::string>()};
}

PromptAnswer refused(std::string text) {
  PromptAnswer a;
  a.text = std::move(text);
  a.error = true;
  return a;
}

// The approvals of an ask-mode run, beside its CLI; idle in skip mode.
Task<> follow_approvals(BranchClient& db, const PendingPrompt& p, std::shared_ptr<RunControl> control,
                        std::chrono::milliseconds interval) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!control->approvals) {
    asio::steady_timer never(control->strand, asio::steady_timer::time_point::max());
    auto [ec] = co_await never.async_wait(as_tuple_awaitable);
    (void)ec;
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  co_await (carry_requests(db, p, control->approvals) && follow_decisions(db, p, control->approvals, interval));
}

struct Attempt {
  std::optional<Result<ChildOutcome>> ran;
  bool cancelled = false;  // by the remote client
  bool stopped = false;    // by the relay's stop
};

// One CLI run with its progress writer and cancel watchers beside it, all on the run's strand;
// whichever ends first ends the others.
Task<Attempt> run_once(BranchClient& db, Cycle& c, const PendingPrompt& p, std::string folder,
                       std::vector<std::string> flags,
                       std::shared_ptr<RunControl> control, const PromptRunSettings& settings) {
  Attempt a;
  if (control->cancel_requested) {
    a.cancelled = true;
    co_return a;
  }
  if (co_await stop_requested()) {
    a.stopped = true;
    co_return a;
  }
  control->finished = false;
  auto live = std::make_shared<LiveOutput>(control->strand);
  ClaudeInvocation invocation{std::move(flags), [live, strand = control->strand](std::string_view bytes) {
                                asio::post(strand, [live, bytes = std::string(bytes)] { live->take(bytes); });
                              }};
  invocation.pictures = settings.pictures;
  invocation.add_dirs = settings.add_dirs;
  if (control->approvals) {
    invocation.permissions = ask_permission_flags(control->approvals->run.server(), control->mode);
    control->approvals->waiting_changed = [live, follow = control->approvals.get()] {
      live->show_waiting(follow->waiting_tool());
    };
  }
  namespace ex = asio::experimental;
  auto group = ex::make_parallel_group(
      asio::co_spawn(control->strand,
                     run_child_into(a.ran, control, live, c.config.claude_path, std::move(folder), p.text,
                                    std::move(invocation)),
                     ex::deferred),
      asio::co_spawn(control->strand, write_progress(db, c.state, p, live, control, settings.live_text, settings.texts),
                     ex::deferred),
      asio::co_spawn(control->strand, wait_for_cancel_request(control), ex::deferred),
      asio::co_spawn(control->strand, poll_for_cancel(db, p, control, settings.cancel_check_interval),
                     ex::deferred),
      asio::co_spawn(control->strand, follow_approvals(db, p, control, settings.decision_check_interval),
                     ex::deferred));
  auto done = co_await group.async_wait(ex::wait_for_one(), asio::use_awaitable);
  (void)done;
  co_await c.state.progress.set(std::nullopt);
  if (control->approvals) control->approvals->waiting_changed = nullptr;  // `live` ends here
  if (!a.ran) a.ran.emplace(Error{"The Claude run ended unexpectedly.", ErrorKind::Failed});
  if (!*a.ran && a.ran->kind() == ErrorKind::Cancelled) {
    // A run that finished first keeps its answer, whatever was asked meanwhile.
    if (control->cancel_requested) {
      a.cancelled = true;
    } else {
      a.stopped = true;
    }
  }
  co_return a;
}

CliStreamReader read_all(const ChildOutcome& done) {
  CliStreamReader reader;
  (void)reader.feed(done.out);  // an overlong line was logged while it ran
  (void)reader.finish();
  return reader;
}

// The CLI said no to --resume before doing anything: nothing came on the stream, and it named the id.
bool refused_unknown_session(const ChildOutcome& done, const CliStreamReader& reader, const std::string& id) {
  if (done.exit_code == 0 || !reader.text().empty() || !reader.step().empty()) return false;
  const std::string said = "No conversation found with session ID: " + id;
  if (const auto& result = reader.result()) {
    // The refusal may come as the result line itself (a session id there is the refused one).
    return result->is_error && result->text.find(said) != std::string::npos;
  }
  if (!reader.session_id().empty()) return false;  // the session started
  return done.err.find(said) != std::string::npos || reader.plain_output().find(said) != std::string::npos;
}

PromptAnswer answer_of(const ChildOutcome& done, const CliStreamReader& reader) {
  PromptAnswer answer;
  ChildOutcome plain = done;
  // Without a result line the answer is what plain -p would have given: the lines that are not events.
  if (is_valid_utf8(done.out)) plain.out = reader.plain_output();
  auto fallback = plain_answer(plain);
  if (const auto& result = reader.result()) {
    answer.text = result->text;
    answer.error = result->is_error;
    answer.cost_usd = result->total_cost_usd;
    answer.duration_ms = result->duration_ms;
    if (answer.error && answer.text.empty()) {
      answer.text = !fallback ? fallback.error() : "Claude ended without an answer (" + result->subtype + ")";
    }
    return answer;
  }
  answer.text = fallback ? fallback.value() : fallback.error();
  answer.error = !fallback;
  return answer;
}

// The answers of a run that did not end by itself: the remote client's cancel or the relay's stop.
PromptAnswer ended_answer(bool by_cancel) {
  PromptAnswer a;
  a.text = by_cancel ? kCancelledAnswer : kStoppedAnswer;
  a.error = true;
  a.cancelled = by_cancel;
  a.stopped = !by_cancel;
  return a;
}
PromptAnswer cancelled_answer() { return ended_answer(true); }
PromptAnswer stopped_answer() { return ended_answer(false); }

// Where the conversation's run continues: its own session, the desk session it was bound to, or none.
struct SessionPlan {
  std::string session;
  bool resuming = false;
  bool forking = false;  // a desk session in use in a terminal: its history under a new id
  std::optional<std::string> refusal;
};

SessionPlan plan_session(std::optional<ConversationSessions>& sessions, const PendingPrompt& p, const std::string& folder,
                         const std::optional<std::string>& desk, const std::string& project_name) {
  SessionPlan plan;
  auto found = sessions->find(p.conversation, folder);
  if (found && *found) {
    plan.session = **found;
    plan.resuming = true;
    // Opened at the desk meanwhile: this prompt goes on in a copy, which the conversation follows.
    plan.forking = sessions::resumed_in_terminal(folder, plan.session);
  } else if (desk) {
    sessions::SessionLister lister;
    auto chosen = sessions::continue_desk_session(lister, folder, *desk, project_name);
    if (!chosen) {
      plan.refusal = chosen.error();
      return plan;
    }
    plan.session = chosen->id;
    plan.resuming = true;
    plan.forking = chosen->fork;
    // Not in use: the conversation continues that very session from now on.
    if (!plan.forking) {
      if (auto bound = sessions->bind(p.conversation, folder, plan.session); !bound) log_line("[daemon] " + bound.error());
    }
  } else if (auto made = sessions->create(p.conversation, folder)) {
    plan.session = made.value();
  } else {
    log_line("[daemon] Running without the conversation's context: " + made.error());
  }
  return plan;
}

// The name a new session gets in the CLI's `claude --resume` picker: its first prompt's first line.
std::string session_name(const PendingPrompt& p) { return sessions::title_of_prompt(p.text); }

// Names a session this relay started, once the CLI that wrote it has ended. The name is prompt
// text: never in the log.
void name_started_session(const std::string& folder, const std::string& id, const std::string& name) {
  if (id.empty()) return;
  auto named = sessions::name_session(sessions::cli_config_folder(), folder, id, name);
  if (!named) log_line("[daemon] The session was not named: " + named.error());
}

// The CLI run in the conversation's session, started afresh once when the CLI no longer knows it.
Task<PromptAnswer> run_in_session(BranchClient& db, Cycle& c, const PendingPrompt& p, const PromptRunSettings& settings,
                                  std::string folder, std::shared_ptr<RunControl> control,
                                  std::optional<std::string> desk, std::string project_name) {
  const std::vector<std::string> stream_flags{"--output-format", "stream-json", "--verbose", "--include-partial-messages"};
  std::optional<ConversationSessions> sessions;
  SessionPlan plan;
  if (settings.context) {
    sessions.emplace(settings.sessions_folder);
    plan = plan_session(sessions, p, folder, desk, project_name);
    if (plan.refusal) {
      log_line("[daemon] Not run: " + *plan.refusal);
      co_return refused(std::move(*plan.refusal));
    }
  }
  const std::string session = plan.session;
  const bool resuming = plan.resuming;
  auto flags = stream_flags;
  flags.insert(flags.end(), control->choice_flags.begin(), control->choice_flags.end());
  // The session this run starts and the name it gets afterwards: a new one's first prompt, a fork's
  // "<title> (phone)".
  std::string started = resuming ? std::string() : session;
  std::string name = session_name(p);
  if (!session.empty()) {
    if (plan.forking) {
      sessions::SessionLister names;
      const auto seen = names.find(sessions::cli_config_folder(), folder, session);
      name = sessions::phone_fork_name(seen && !seen->title.empty() ? seen->title : session_name(p));
    }
    const auto more = session_flags({session, resuming, plan.forking});
    flags.insert(flags.end(), more.begin(), more.end());
  }

  Attempt a = co_await run_once(db, c, p, folder, flags, control, settings);
  if (!a.ran && !resuming && !session.empty()) {
    // The CLI never started, so the session was never made: the next prompt starts it afresh
    // instead of asking to resume a session the CLI does not know.
    if (auto forgot = sessions->forget(p.conversation, session); !forgot) log_line("[daemon] " + forgot.error());
  }
  std::string note;
  if (resuming && a.ran && *a.ran) {
    const CliStreamReader reader = read_all(a.ran->value());
    if (refused_unknown_session(a.ran->value(), reader, session)) {
      // It did nothing yet, so running it once more in a new session runs it once in all.
      log_line("[daemon] Claude no longer knew this conversation's session; running the prompt in a new one");
      if (auto forgot = sessions->forget(p.conversation, session); !forgot) log_line("[daemon] " + forgot.error());
      flags = stream_flags;
      flags.insert(flags.end(), control->choice_flags.begin(), control->choice_flags.end());
      if (auto made = sessions->create(p.conversation, folder)) {
        const auto more = session_flags({made.value(), false, false});
        flags.insert(flags.end(), more.begin(), more.end());
        started = made.value();
        name = session_name(p);
      } else {
        log_line("[daemon] Running without the conversation's context: " + made.error());
      }
      note = kAnsweredAfreshNote;
      a = co_await run_once(db, c, p, folder, flags, control, settings);
    }
  }
  if (plan.forking && a.ran && *a.ran) {
    const std::string fork = read_all(a.ran->value()).session_id();
    if (is_session_uuid(fork) && fork != session) started = fork;
  }
  if (a.ran) name_started_session(folder, started, name);
  if (a.cancelled) {
    log_line("[daemon] Cancelled from the remote client");
    co_return cancelled_answer();
  }
  if (a.stopped) co_return stopped_answer();
  if (!*a.ran) {
    PromptAnswer failed;
    failed.text = a.ran->error();
    failed.error = true;
    co_return failed;
  }
  const CliStreamReader reader = read_all(a.ran->value());
  if (plan.forking && is_session_uuid(reader.session_id())) {
    // The fork is the conversation's session from now on.
    if (auto bound = sessions->bind(p.conversation, folder, reader.session_id()); !bound) log_line("[daemon] " + bound.error());
  }
  PromptAnswer answer = answer_of(a.ran->value(), reader);
  answer.written_files = reader.written_files();
  if (!note.empty()) answer.text = note + "\n\n" + answer.text;
  co_return answer;
}

// Conversations whose answers said already that the computer's limit made them stricter: the note
// comes once per conversation while the relay runs.
bool first_limit_note(const std::string& conversation) {
  static std::mutex mu;
  static std::set<std::string> noted;
  std::lock_guard lk(mu);
  return noted.insert(conversation).second;
}

Task<PromptAnswer> run_on_strand(HttpClient& http, Cycle& c, PromptLedger& ledger, const PendingPrompt& p,
                                 PromptRunSettings settings, RunChoice choice, std::shared_ptr<RunControl> control) {
  co_await asio::this_coro::throw_if_cancelled(false);  // a stop is looked at between steps, never thrown
  BranchClient db = branch_of(http, c);
  PromptLedger::RunEntry registered(ledger, PromptKey{p.conversation, p.message}, [control] {
    asio::post(control->strand, [control] {
      // Every open request is denied before the CLI is ended.
      if (control->approvals) control->approvals->run.cancel_all();
      control->cancel_requested = true;
      control->wake.cancel();
    });
  });
  if (registered.cancelled_early()) {
    log_line("[daemon] Cancelled from the remote client before it ran");
    co_return cancelled_answer();
  }
  // The folder it runs in, for good: the CLI keeps sessions per folder.
  std::string folder = c.config.working_dir;
  std::string project_name = std::filesystem::path(folder).filename().string();
  if (settings.use_projects) {
    Result<std::optional<std::string>> named = std::optional<std::string>{};
    if (settings.bound) {
      if (!settings.bound->project.empty()) named = std::optional<std::string>{settings.bound->project};
    } else {
      named = co_await project_of(db, p.conversation);
    }
    if (!named) co_return refused("Could not read which project this conversation is about: " + named.error());
    for (const auto& project : settings.projects) {
      if (*named && (project.id == **named || project.name == **named)) project_name = project.name;
    }
    auto chosen = folder_for_conversation(settings.projects, *named, c.config.working_dir);
    if (chosen.refusal) {
      log_line("[daemon] Not run: " + *chosen.refusal);
      co_return refused(std::move(*chosen.refusal));
    }
    folder = std::move(chosen.folder);
  }
  auto decided = decide_run(choice, settings.mode_limit, settings.models);
  if (!decided) {
    log_line("[daemon] Not run: " + decided.error());
    co_return refused(decided.error());
  }
  control->mode = decided->mode;
  control->choice_flags = decided->flags;
  // The desk session the conversation continues comes with the prompt's own settings, as the
  // person chose it: never from a plain field anyone who can write the database could point
  // elsewhere, and without a read of its own before the run.
  std::optional<std::string> desk;
  if (settings.context && settings.bound && !settings.bound->session.empty()) desk = settings.bound->session;
  std::unique_ptr<ApprovalBroker> broker;
  if (control->mode != RunMode::Skip) {
    const Executor executor = co_await asio::this_coro::executor;
    ApprovalBrokerOptions options;
    options.server_program = settings.approval_server;
    broker = std::make_unique<ApprovalBroker>(executor, std::move(options));
    auto started = broker->start();
    auto opened = started ? broker->open_run(settings.approval_timeout) : Result<ApprovalRun>(started.failure());
    if (!opened) {
      log_line("[approvals] Not run: " + opened.error());
      co_return refused("This prompt runs with tool uses asked for approval, but approvals could not be set up on "
                        "this computer (" + opened.error() + "). Nothing was run.");
    }
    control->approvals = std::make_shared<ApprovalFollow>(std::move(opened.value()), control->strand);
    control->approvals->texts = settings.texts;
    control->approvals->limit = settings.mode_limit;
  }
  PromptLedger::ChangeWatch watch(ledger, PromptKey{p.conversation, p.message}, [control] {
    asio::post(control->strand, [control] {
      if (control->approvals && !control->approvals->open.empty()) control->approvals->poke();
    });
  });
  // What the run changes in its folder, compared with how the folder was right before it.
  std::optional<std::filesystem::path> memory;
  if (!settings.sessions_folder.empty()) memory = settings.sessions_folder;
  RunChangesWatch changes = co_await RunChangesWatch::begin(folder, std::move(memory));
  PromptAnswer answer = co_await run_in_session(db, c, p, settings, std::move(folder), control, std::move(desk),
                                                std::move(project_name));
  if (!answer.stopped) answer.changes = co_await changes.end(std::move(answer.written_files), p.conversation, p.message);
  if (!answer.cancelled && !answer.stopped) {
    answer.mode = mode_word(control->mode);
    answer.model = choice.model;
    if (!decided->note.empty() && first_limit_note(p.conversation)) answer.text = decided->note + "\n\n" + answer.text;
  }
  if (control->approvals) {
    control->approvals.reset();  // what is still open is denied: the run is over
    co_await broker->stop();
  }
  co_return answer;
}

}  // namespace

PromptRunSettings prompt_run_settings() {
  PromptRunSettings settings;
  settings.approval_server = update_platform::running_executable().string();
  auto folder = settings_folder();
  if (!folder) {
    settings.context = false;
    return settings;
  }
  const RelayOptions options = load_relay_options(*folder);
  settings.context = options.context;
  settings.mode_limit = options.mode_limit;
  settings.models = options.models;
  settings.approval_timeout = options.approval_timeout;
  settings.sessions_folder = *folder;
  settings.projects = load_projects(*folder);
  settings.use_projects = !settings.projects.empty() || projects_ever_added(*folder);
  return settings;
}

Task<PromptAnswer> run_prompt(HttpClient& http, Cycle& c, PromptLedger& ledger, const PendingPrompt& p,
                              PromptRunSettings settings) {
  RunChoice choice;
  if (settings.bound) {
    choice = settings_run_choice(*settings.bound);
  } else {
    // An older client's plain prompt: the conversation's fields, read now.
    BranchClient db = branch_of(http, c);
    choice = co_await conversation_run_choice(db, p.conversation);
  }
  auto answer = co_await run_prompt(http, c, ledger, p, std::move(settings), std::move(choice));
  co_return answer;
}

Task<PromptAnswer> run_prompt(HttpClient& http, Cycle& c, PromptLedger& ledger, const PendingPrompt& p,
                              PromptRunSettings settings, RunChoice choice) {
  // A strand of its own: the CLI's output, the progress writes and the cancel watchers never race,
  // whatever executor the caller runs on. The caller's cancellation reaches it through co_spawn.
  auto control = std::make_shared<RunControl>(asio::make_strand(co_await asio::this_coro::executor));
  auto answer = co_await asio::co_spawn(control->strand, run_on_strand(http, c, ledger, p, std::move(settings), std::move(choice), control),
                                        asio::use_awaitable);
  co_return answer;
}

Task<PromptAnswer> run_claimed_prompt(HttpClient& http, Cycle& c, PromptLedger& ledger, const PendingPrompt& p,
                                      BranchTexts texts, std::optional<PromptSettings> bound,
                                      std::vector<PictureBlock> pictures, std::vector<std::string> add_dirs) {
  if (co_await stop_requested()) co_return stopped_answer();
  PromptRunSettings settings = prompt_run_settings();
  settings.texts = std::move(texts);
  settings.bound = std::move(bound);
  settings.pictures = std::move(pictures);
  settings.add_dirs = std::move(add_dirs);
  auto answer = co_await run_prompt(http, c, ledger, p, std::move(settings));
  co_return answer;
}

}  // namespace farwick
