#include "daemon/stream_relay.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "daemon/stream/branch_mirror.hpp"
#include "daemon/stream/branch_stream.hpp"
#include "daemon/cycle/computer_identity.hpp"
#include "daemon/cycle/loop_stop.hpp"
#include "daemon/prompts/handling.hpp"
#include "daemon/prompts/run_diff_answer.hpp"
#include "daemon/cycle/relay_cycle.hpp"
#include "daemon/stream/backoff.hpp"
#include "daemon/cycle/token_renewal.hpp"
#include "platform/branch_schema.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "daemon/sessions/session_requests.hpp"
#include "state/paths.hpp"
#include "state/projects.hpp"

namespace farwick {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Key = std::pair<std::string, std::string>;

// A prompt whose text could not be fetched or whose claim could not be written is tried again
// after this long, or at the next change of the branch.
constexpr std::chrono::milliseconds kRetryPause{2000};

// What the reader and the worker share; both run on one strand, so no lock.
struct Session {
  Session(const Executor& ex, PromptLedger& l, std::shared_ptr<RelayKeys> k)
      : ledger(l), keys(std::move(k)), wake(ex) {}

  PromptLedger& ledger;
  std::shared_ptr<RelayKeys> keys;
  BranchMirror mirror;
  std::set<Key> handed;     // given to handle_prompt; kept while the mirror still lists them as pending
  std::set<Key> passed;     // text not fetched or claim not written: passed over until the next
                            // change or until `retry_at`, whichever comes first
  Clock::time_point retry_at{};
  std::optional<Key> current;  // the prompt in handle_prompt now
  bool cancel_passed = false;  // its cancel was handed on
  asio::steady_timer wake;  // the worker waits here; a change cancels the wait
  bool closed = false;      // the reader is done: the worker ends after its current prompt
  bool listened = false;    // a stream delivered its snapshot
  // Questions about the CLI's sessions: answered beside the prompts, never waiting for a run.
  sessions::SessionRequestWorker session_requests;
  bool asked = false;
  asio::steady_timer asked_wake{wake.get_executor()};

  void ask() {
    asked = true;
    asked_wake.cancel();
  }

  void changed() {
    passed.clear();
    pass_on_cancel();
    if (current) ledger.branch_changed(PromptKey{current->first, current->second});
    wake.cancel();
  }
  void close() {
    closed = true;
    wake.cancel();
    asked_wake.cancel();
  }
  // Tried again after `pause` at the latest: a failure of the network or the database may pass
  // while the branch stays quiet.
  void pass_over(Key key, std::chrono::milliseconds pause) {
    if (passed.empty()) retry_at = Clock::now() + pause;
    passed.insert(std::move(key));
  }
  Task<> wait() {
    wake.expires_at(passed.empty() ? Clock::time_point::max() : retry_at);
    auto [ec] = co_await wake.async_wait(as_tuple_awaitable);
    (void)ec;  // cancelled: something changed, or the relay stops
    if (!passed.empty() && Clock::now() >= retry_at) passed.clear();
  }
  // A cancel written while the prompt runs reaches its run at once (the run also looks every
  // few seconds on its own).
  void pass_on_cancel() {
    if (!current || cancel_passed || !mirror.cancel_requested(current->first, current->second)) return;
    cancel_passed = true;
    ledger.request_cancel(PromptKey{current->first, current->second});
  }

  // The first prompt of the mirror's order not yet handed out, passing over conversations that
  // name another computer: their prompts are that computer's.
  std::optional<MirroredPrompt> next() {
    if (!mirror.has_snapshot()) return std::nullopt;
    auto pending = mirror.pending();
    std::set<Key> listed;
    for (const auto& p : pending) listed.emplace(p.conversation, p.message);
    std::erase_if(handed, [&](const Key& k) { return !listed.contains(k); });
    const auto me = this_computer();
    for (auto& p : pending) {
      Key k{p.conversation, p.message};
      if (handed.contains(k) || passed.contains(k)) continue;
      const auto owner = mirror.computer(p.conversation);
      if (me && owner && *owner != me->id) continue;
      return std::move(p);
    }
    return std::nullopt;
  }
};

// The text of a prompt the mirror no longer holds it for; nothing when it cannot be had now.
Task<std::optional<std::string>> fetch_text(HttpClient& http, Cycle& c, const MirroredPrompt& p) {
  BranchClient db = branch_of(http, c);
  auto reply = co_await db.get(schema::message_field(p.conversation, p.message, schema::kText));
  if (!reply) {
    if (reply.kind() != ErrorKind::Cancelled) log_line("[daemon] Could not fetch a prompt's text: " + reply.error());
    co_return std::nullopt;
  }
  if (reply->status == 401) co_return std::nullopt;  // the renewal failed: tried again later
  if (reply->status < 200 || reply->status > 299) {
    log_line("[daemon] Could not fetch a prompt's text: HTTP " + status_text(reply->status));
    co_return std::nullopt;
  }
  auto value = nlohmann::json::parse(utf8_lossy(reply->body), nullptr, false);
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) co_return std::nullopt;
  co_return value.get<std::string>();
}

// The worker: one prompt at a time, in the mirror's order, until the session closes.
Task<> hand_out_prompts(HttpClient& db, AppState& state, Session& s) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (s.closed || co_await stop_requested()) co_return;
    auto next = s.next();
    if (!next) {
      co_await s.wait();
      continue;
    }
    auto cycle = co_await begin_cycle(state, s.keys);
    if (!cycle) {
      co_await s.wait();  // switched off: the reader closes the session
      continue;
    }
    Key key{next->conversation, next->message};
    if (!next->text) {
      auto text = co_await fetch_text(db, *cycle, *next);
      if (!text) {
        s.pass_over(key, kRetryPause);
        continue;
      }
      s.mirror.restore_text(next->conversation, next->message, *text);
      next->text = std::move(text);
    }
    if (s.closed || co_await stop_requested()) co_return;  // not claimed: it waits for whoever comes next
    s.handed.insert(key);
    s.current = key;
    s.cancel_passed = false;
    PendingPrompt prompt{std::move(next->conversation), std::move(next->message), std::move(*next->text)};
    const PromptOutcome outcome = co_await handle_prompt(db, *cycle, s.ledger, prompt);
    s.current.reset();
    if (outcome == PromptOutcome::RetryLater) {
      // Nothing ran and it still reads "pending": claimed on a later try, never lost.
      s.handed.erase(key);
      s.pass_over(key, kRetryPause);
    }
  }
}

// The second worker: the session requests, each time the stream may have brought one.
Task<> answer_session_requests(HttpClient& db, AppState& state, Session& s) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (s.closed || co_await stop_requested()) co_return;
    if (!s.asked) {
      s.asked_wake.expires_at(Clock::time_point::max());
      auto [ec] = co_await s.asked_wake.async_wait(as_tuple_awaitable);
      (void)ec;  // cancelled: asked, or closing
      continue;
    }
    s.asked = false;
    auto cycle = co_await begin_cycle(state, s.keys);
    if (!cycle) continue;
    const KeySnapshot key = s.keys ? s.keys->snapshot(cycle->uid) : KeySnapshot{};
    if (key.state == KeySnapshot::State::Unusable) continue;  // nothing could be sealed: say nothing
    sessions::SessionAnswerContext context;
    context.computer = cycle->computer;
    context.working_dir = cycle->config.working_dir;
    context.settings_folder = settings_folder();
    if (context.settings_folder) context.projects = load_projects(*context.settings_folder);
    context.texts = key.texts;
    context.other_questions[schema::kRunDiff] = [texts = key.texts, memory = context.settings_folder](
                                                   BranchClient& on, std::string id, nlohmann::json request) {
      return run_diff_answer(on, texts, memory, std::move(id), std::move(request));
    };
    BranchClient branch = branch_of(db, *cycle);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    co_await s.session_requests.answer_open_requests(branch, std::move(context), now);
  }
}

// Ends when the relay is switched off or signed out (looked at every `every`), or when cancelled.
Task<> until_switched_off(AppState& state, std::chrono::milliseconds every) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    co_await sleep_for(every);
    if (co_await stop_requested()) co_return;
    const bool on = co_await state.daemon_running.get();
    const auto token = co_await state.id_token.get();
    const auto uid = co_await state.uid.get();
    if (!on || !token || !uid) co_return;
  }
}

// Ends once a token of the renewal age has been renewed, or when cancelled.
Task<> until_token_renewed(AppState& state, std::string api_key, TokenClock& clock, RelayTiming timing) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const Executor ex = co_await asio::this_coro::executor;
  asio::steady_timer due(ex, clock.since + timing.token_renew_age);
  auto [ec] = co_await due.async_wait(as_tuple_awaitable);
  (void)ec;
  for (;;) {
    if (co_await stop_requested()) co_return;
    auto renewed = co_await renew_id_token(state, api_key, clock.token);
    if (renewed) {
      clock.observe(*renewed);
      co_return;
    }
    if (co_await stop_requested()) co_return;
    co_await sleep_for(timing.stream_backoff_cap);  // the token still holds for a while: try again
  }
}

std::string loss_text(const BranchStreamEnd& end) {
  switch (end.kind) {
    case BranchStreamEnd::Kind::Ended: return "closed by the server";
    case BranchStreamEnd::Kind::Revoked: return end.detail;
    case BranchStreamEnd::Kind::Status: return "HTTP " + end.detail;
    case BranchStreamEnd::Kind::Invalid: return "unreadable event: " + end.detail;
    default: return end.detail;
  }
}

// The reader: opens the stream, reopens it after each end, until switched off, stopped or given up.
Task<StreamSessionEnd> keep_stream_open(HttpClient& db, AppState& state, const RelayTiming& timing,
                                        int open_attempts, TokenClock& clock, Session& s) {
  StreamBackoff backoff(timing.stream_backoff_base, timing.stream_backoff_cap);
  int failures = 0;
  bool listening = false;
  std::optional<Clock::time_point> lost_at;  // a stream that worked was lost then
  auto on_change = [&] {
    if (lost_at) {
      const auto lost_for = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *lost_at);
      log_line("[daemon] Stream reopened after " + duration_text(lost_for));
      lost_at.reset();
    } else if (!listening) {
      log_line("[daemon] Listening for prompts (event stream)");
    }
    listening = true;
    s.listened = true;
    failures = 0;
    open_attempts = kStreamOpenAttempts;
    backoff.reset();
    s.changed();
  };

  for (;;) {
    if (co_await stop_requested()) co_return StreamSessionEnd::Stopped;
    auto cycle = co_await begin_cycle(state, s.keys);
    if (!cycle) co_return StreamSessionEnd::SwitchedOff;
    clock.observe(cycle->token);
    // Looked at again right before the group: a stop during begin_cycle never reaches the group's
    // own slots.
    if (co_await stop_requested()) co_return StreamSessionEnd::Stopped;

    BranchClient branch = branch_of(db, *cycle);
    // Seen once, remembered on disk: from then on no plain prompt of this account runs here.
    auto encryption_seen = [&s, &cycle, told = false]() mutable {
      if (told || !s.keys) return;
      told = true;
      s.keys->remember_encryption(cycle->uid);
    };
    auto read = read_branch_stream(branch, s.mirror, on_change, timing.stream_idle, [&s] { s.ask(); },
                                   std::move(encryption_seen));
    auto off = until_switched_off(state, timing.poll_interval);
    auto renewal = until_token_renewed(state, cycle->config.firebase_api_key, clock, timing);
    auto first = std::move(read) || std::move(off) || std::move(renewal);
    auto which = co_await std::move(first);
    s.mirror = BranchMirror();  // prompts are picked from a live stream only
    if (co_await stop_requested()) co_return StreamSessionEnd::Stopped;
    if (which.index() == 1) co_return StreamSessionEnd::SwitchedOff;
    if (which.index() == 2) continue;  // a fresh token: reopen with it at once

    const BranchStreamEnd end = std::get<0>(std::move(which));
    if (end.kind == BranchStreamEnd::Kind::Cancelled) co_return StreamSessionEnd::Stopped;
    if (end.kind == BranchStreamEnd::Kind::NotEventStream) co_return StreamSessionEnd::Unavailable;
    if (end.had_snapshot) {
      if (!lost_at) lost_at = Clock::now();
      log_line("[daemon] Event stream lost (" + loss_text(end) + "); reopening");
    } else {
      ++failures;
    }
    const bool refused = end.kind == BranchStreamEnd::Kind::Revoked ||
                         (end.kind == BranchStreamEnd::Kind::Status && end.status == 401);
    if (refused) {
      auto renewed = co_await branch.renew();
      if (co_await stop_requested()) co_return StreamSessionEnd::Stopped;
      if (renewed && end.had_snapshot) continue;  // the token ran out under a working stream
    }
    if (failures >= open_attempts) co_return StreamSessionEnd::Unavailable;

    auto pause = sleep_for(backoff.next());
    auto off_meanwhile = until_switched_off(state, timing.poll_interval);
    auto waited = std::move(pause) || std::move(off_meanwhile);
    auto after = co_await std::move(waited);
    if (co_await stop_requested()) co_return StreamSessionEnd::Stopped;
    if (after.index() == 1) co_return StreamSessionEnd::SwitchedOff;
  }
}

Task<StreamSessionEnd> reader(HttpClient& db, AppState& state, const RelayTiming& timing, int open_attempts,
                              TokenClock& clock, Session& s) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto end = co_await keep_stream_open(db, state, timing, open_attempts, clock, s);
  s.close();
  co_return end;
}

}  // namespace

Task<StreamSession> follow_branch_stream(HttpClient& db, AppState& state, PromptLedger& ledger,
                                         std::shared_ptr<RelayKeys> keys, const RelayTiming& timing,
                                         int open_attempts, TokenClock& clock) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // The two halves below get cancellation slots of their own, which a stop that came before them
  // never reaches: look at it here.
  if (co_await stop_requested()) co_return StreamSession{StreamSessionEnd::Stopped, false};
  const Executor ex = co_await asio::this_coro::executor;
  Session s(ex, ledger, std::move(keys));
  auto read = reader(db, state, timing, open_attempts, clock, s);
  auto work = hand_out_prompts(db, state, s);
  auto answers = answer_session_requests(db, state, s);
  auto both = std::move(read) && std::move(work) && std::move(answers);
  const StreamSessionEnd end = co_await std::move(both);
  co_return StreamSession{end, s.listened};
}

}  // namespace farwick
