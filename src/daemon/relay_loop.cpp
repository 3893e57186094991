#include "daemon/relay_loop.hpp"

#include "daemon/stream/branch_stream.hpp"

#include "daemon/prompts/interrupted.hpp"
#include "daemon/cycle/loop_stop.hpp"
#include "daemon/prompts/handling.hpp"
#include "daemon/cycle/relay_cycle.hpp"
#include "daemon/stream/snapshot_walk.hpp"
#include "daemon/stream_relay.hpp"
#include "platform/branch_client.hpp"
#include "platform/branch_schema.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"
#include "state/relay_options.hpp"

namespace farwick {
namespace {

using Clock = std::chrono::steady_clock;

// Prompts interrupted by an earlier run are answered when the relay starts and each time it is
// switched on, and again at each step until the branch could be read: polling looks in the
// branch it fetched anyway, the stream fetches it once. (Only pending prompts are picked, so the
// two never meet.)
struct Recovery {
  explicit Recovery(PromptLedger& l) : ledger(l) {}
  PromptLedger& ledger;
  bool done = false;
  bool failure_said = false;  // one line per switch-on, not one per step

  void switched_on() {
    done = false;
    failure_said = false;
  }
  // With the branch a poll fetched, or fetching it.
  Task<> step(HttpClient& db, Cycle& c, std::optional<std::string_view> branch = std::nullopt) {
    if (done) co_return;
    Result<void> r;
    if (branch) {
      r = co_await recover_interrupted_prompts_in(db, c, ledger, *branch);
    } else {
      r = co_await recover_interrupted_prompts(db, c, ledger);
    }
    if (r) {
      done = true;
    } else if (r.kind() != ErrorKind::Cancelled && !failure_said) {
      failure_said = true;
      log_line("[daemon] Could not look for interrupted prompts (tried again later): " + r.error());
    }
  }
};

// One poll: fetch the whole branch and handle what is pending in it.
Task<> relay_cycle(HttpClient& db, Cycle& c, Recovery& recovery) {
  BranchClient branch = branch_of(db, c);
  auto reply = co_await branch.get(schema::branch());
  if (!reply) {
    if (reply.kind() != ErrorKind::Cancelled) log_line("[daemon] Poll error: " + reply.error());
    co_return;
  }
  // Still refused after a renewal: the next cycle tries again, silently.
  if (reply->status == 401) co_return;
  if (reply->status < 200 || reply->status > 299) {
    log_line("[daemon] Poll HTTP " + status_text(reply->status));
    co_return;
  }
  if (reply->body_error) {
    log_line("[daemon] Poll error: " + *reply->body_error);
    co_return;
  }
  // Seen in the branch, remembered on disk: from then on no plain prompt of this account runs here.
  if (c.keys && names_encryption_record(reply->body)) c.keys->remember_encryption(c.uid);
  auto prompts = find_pending_prompts(reply->body, c.computer);
  if (prompts) co_await recovery.step(db, c, reply->body);
  reply->body.clear();
  reply->body.shrink_to_fit();
  if (!prompts) {
    log_line("[daemon] Poll error: " + prompts.error());
    co_return;
  }
  for (const auto& p : prompts.value()) {
    if (co_await stop_requested()) co_return;  // not claimed: they wait for the next start
    co_await handle_prompt(db, c, recovery.ledger, p);
  }
}

bool polling_forced() {
  auto folder = settings_folder();
  return folder && load_relay_options(*folder).force_polling;
}


}  // namespace

Task<> relay_messages(SharedState state, std::shared_ptr<PromptLedger> ledger, std::shared_ptr<RelayKeys> keys,
                      RelayTiming timing) {
  co_await asio::this_coro::throw_if_cancelled(false);  // a stop is looked at between steps, never thrown
  const Executor ex = co_await asio::this_coro::executor;
  HttpClient db(ex);
  const bool forced = polling_forced();
  const std::string every = duration_text(timing.poll_interval);
  if (forced) log_line("[daemon] Polling for prompts every " + every + " (forcePolling in relay.json)");

  bool streaming = !forced;
  bool fallback_said = false;  // the switch to polling is logged once, not at each failed retry
  int open_attempts = kStreamOpenAttempts;
  Clock::time_point retry_stream_at{};
  TokenClock clock;
  bool on = false;  // switched on and signed in at the last look
  Recovery recovery(*ledger);

  if (streaming && timing.stream_first_delay.count() > 0) co_await sleep_for(timing.stream_first_delay);
  while (!co_await stop_requested()) {
    if (!streaming) co_await sleep_for(timing.poll_interval);
    if (co_await stop_requested()) break;
    auto cycle = co_await begin_cycle(*state, keys);
    if (!cycle) {
      on = false;
      if (streaming) co_await sleep_for(timing.poll_interval);
      continue;
    }
    if (!on) {
      on = true;
      recovery.switched_on();
    }
    if (!streaming) {
      co_await relay_cycle(db, *cycle, recovery);
      if (!forced && Clock::now() >= retry_stream_at) {
        streaming = true;
        open_attempts = 1;  // one try; polling goes on if it fails
      }
      continue;
    }
    co_await recovery.step(db, *cycle);
    if (co_await stop_requested()) break;  // a stop during the look: the stream below would not see it
    const auto session = co_await follow_branch_stream(db, *state, *ledger, keys, timing, open_attempts, clock);
    if (session.listened) {
      fallback_said = false;
      open_attempts = kStreamOpenAttempts;
    }
    if (session.end == StreamSessionEnd::Stopped) break;
    if (session.end == StreamSessionEnd::SwitchedOff) {
      on = false;
      continue;
    }
    if (!fallback_said) log_line("[daemon] Event stream unavailable; polling every " + every);
    fallback_said = true;
    streaming = false;
    retry_stream_at = Clock::now() + timing.stream_retry_while_polling;
  }
}

}  // namespace farwick
