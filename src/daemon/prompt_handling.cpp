#include "daemon/prompt_handling.hpp"

#include <nlohmann/json.hpp>

#include "daemon/cli_runner.hpp"
#include "daemon/computer_identity.hpp"
#include "daemon/loop_stop.hpp"
#include "daemon/prompt_claim.hpp"
#include "daemon/prompt_run.hpp"
#include "daemon/relay_loop.hpp"
#include "daemon/token_renewal.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace farwick {
namespace {

using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The answer record, then the done mark (see deliver_answer).
Task<> deliver(HttpClient& client, Cycle& c, PendingPrompt p, std::string record) {
  co_await deliver_answer(client, c, std::move(p.conversation), std::move(p.message), std::move(record));
}

Task<> claim_into(HttpClient& db, Cycle& c, const PendingPrompt& p, Claim& out) {
  out = co_await claim_prompt(db, c, p);
}

// Short limits for the writes after a stop: the program is usually on its way out.
HttpLimits stop_write_limits() {
  HttpLimits limits;
  limits.connect = 2s;
  limits.total = 3s;
  return limits;
}


}  // namespace

Task<std::optional<Cycle>> begin_cycle(AppState& state) {
  if (!co_await state.daemon_running.get()) co_return std::nullopt;
  auto id_token = co_await state.id_token.get();
  auto uid = co_await state.uid.get();
  if (!id_token || !uid) co_return std::nullopt;
  auto me = this_computer();
  if (!me) {
    log_line("[daemon] No prompt can be claimed without this computer's id: " + me.error());
    co_return std::nullopt;
  }
  // Awaited apart: g++ 12 mishandles a co_await inside a braced initializer.
  AppConfig config = co_await state.config.get();
  std::optional<Cycle> cycle;
  cycle.emplace(Cycle{state, std::move(config), std::move(*uid), std::move(*id_token), me->id, me->host});
  co_return cycle;
}

namespace {

Task<Result<HttpResponse>> cycle_send(HttpClient& client, Cycle& c, std::string method, AddressOf address,
                                      std::optional<std::string> body, std::vector<std::string> headers) {
  HttpRequest first{method, address(c.at()), body, headers};
  auto reply = co_await client.send(std::move(first));
  if (!reply || reply->status != 401) co_return reply;
  auto renewed = co_await renew_id_token(c.state, c.config.firebase_api_key, c.token);
  if (!renewed) co_return reply;
  c.token = std::move(renewed.value());
  HttpRequest again{std::move(method), address(c.at()), std::move(body), std::move(headers)};
  co_return co_await client.send(std::move(again));
}

}  // namespace

Task<Result<HttpResponse>> cycle_write(HttpClient& client, Cycle& c, std::string method, AddressOf address,
                                       std::string body, std::vector<std::string> headers) {
  return cycle_send(client, c, std::move(method), std::move(address), std::move(body), std::move(headers));
}

Task<Result<HttpResponse>> cycle_read(HttpClient& client, Cycle& c, AddressOf address,
                                      std::vector<std::string> headers) {
  return cycle_send(client, c, "GET", std::move(address), std::nullopt, std::move(headers));
}

bool written(const Result<HttpResponse>& r) { return r && r->status >= 200 && r->status <= 299; }

std::string failure_of(const Result<HttpResponse>& r) { return r ? "HTTP " + status_text(r->status) : r.error(); }

Task<PromptOutcome> handle_prompt(HttpClient& db, Cycle& c, const PendingPrompt& pending) {
  // Already running here (a second notice of the same prompt): the claim would only fail.
  if (!hold_prompt(pending.conversation, pending.message)) co_return PromptOutcome::LeftAlone;
  Claim claim;
  co_await shielded(claim_into(db, c, pending, claim));  // a claim cut short could hang the prompt
  if (claim.outcome != PromptOutcome::Answered) {
    release_prompt(pending.conversation, pending.message, false);
    co_return claim.outcome;
  }
  // The text as claimed: the remote client may have edited it since the branch was read.
  const PendingPrompt p{pending.conversation, pending.message, std::move(claim.text)};
  // Cancelled while it waited: the run sees the request before it starts and never starts.
  if (claim.cancelled) request_cancel_of(p.conversation, p.message);
  log_line("[daemon] Processing: \"" + std::string(utf8_prefix(p.text, 50)) + "\"");
  co_await c.state.busy.set(true);

  // Claimed from here on: the prompt ends with an answer, the CLI's or the stop's.
  PromptAnswer answer = co_await run_claimed_prompt(db, c, p);
  const bool stopped = answer.stopped;

  ojson record;
  record["role"] = "assistant";
  record["text"] = answer.text;
  record["status"] = answer.error ? "error" : "done";
  if (answer.cost_usd) record["costUsd"] = *answer.cost_usd;
  if (answer.duration_ms) record["durationMs"] = *answer.duration_ms;
  record["timestamp"] = {{".sv", "timestamp"}};
  std::string body = record.dump(-1, ' ', false, ojson::error_handler_t::replace);
  if (stopped) {
    log_line("[daemon] Stopped while the CLI ran; answering that the prompt was not finished");
    HttpClient quick(co_await asio::this_coro::executor, stop_write_limits());
    co_await shielded(deliver(quick, c, p, std::move(body)));
  } else {
    co_await shielded(deliver(db, c, p, std::move(body)));
  }
  release_prompt(p.conversation, p.message, true);
  co_await c.state.busy.set(false);
  co_return PromptOutcome::Answered;
}

}  // namespace farwick
