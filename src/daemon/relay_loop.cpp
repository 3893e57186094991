#include "daemon/relay_loop.hpp"

#include <functional>
#include <nlohmann/json.hpp>

#include "daemon/cli_runner.hpp"
#include "daemon/loop_stop.hpp"
#include "daemon/snapshot_walk.hpp"
#include "daemon/token_renewal.hpp"
#include "platform/db_address.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace farwick {
namespace {

using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::string json_string(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What one cycle works with: the settings and the sign-in as they were at its start. A write that
// renews the token replaces it here, so the rest of the cycle uses the new one.
struct Cycle {
  AppState& state;
  AppConfig config;
  std::string uid;
  std::string token;
  DbAddress at() const { return DbAddress(config.firebase_db_url, uid, token); }
};

using AddressOf = std::function<std::string(const DbAddress&)>;

// One write. A 401 renews the token the same way a refused fetch does and sends the write once
// more with the new one.
Task<Result<HttpResponse>> write(HttpClient& client, Cycle& c, std::string method, AddressOf address,
                                 std::string body) {
  HttpRequest first{method, address(c.at()), body, {}};
  auto reply = co_await client.send(std::move(first));
  if (!reply || reply->status != 401) co_return reply;
  auto renewed = co_await renew_id_token(c.state, c.config.firebase_api_key, c.token);
  if (!renewed) co_return reply;
  c.token = std::move(renewed.value());
  HttpRequest again{std::move(method), address(c.at()), std::move(body), {}};
  co_return co_await client.send(std::move(again));
}

bool written(const Result<HttpResponse>& r) { return r && r->status >= 200 && r->status <= 299; }

std::string failure_of(const Result<HttpResponse>& r) { return r ? "HTTP " + status_text(r->status) : r.error(); }

AddressOf status_of(const PendingPrompt& p) {
  return [conversation = p.conversation, message = p.message](const DbAddress& at) {
    return at.message_status(conversation, message);
  };
}

// The answer record, then the done mark.
Task<> deliver(HttpClient& client, Cycle& c, PendingPrompt p, std::string record) {
  AddressOf messages = [conversation = p.conversation](const DbAddress& at) { return at.messages(conversation); };
  auto sent = co_await write(client, c, "POST", std::move(messages), std::move(record));
  if (written(sent)) {
    log_line("[daemon] Response sent");
  } else {
    log_line("[daemon] Could not write the answer: " + failure_of(sent));
  }
  // Marked done whatever became of the answer: run again, the prompt would have effects twice.
  auto done = co_await write(client, c, "PUT", status_of(p), json_string("done"));
  if (!written(done)) log_line("[daemon] Could not mark the prompt done: " + failure_of(done));
}

Task<> mark_processing(HttpClient& client, Cycle& c, PendingPrompt p) {
  // A processing mark that fails is let go: the prompt runs all the same (and may run again in the
  // next cycle, since it still reads "pending").
  (void)co_await write(client, c, "PUT", status_of(p), json_string("processing"));
}

// Short limits for the writes after a stop: the program is usually on its way out.
HttpLimits stop_write_limits() {
  HttpLimits limits;
  limits.connect = 2s;
  limits.total = 3s;
  return limits;
}

Task<> handle_prompt(HttpClient& db, Cycle& c, const PendingPrompt& p) {
  log_line("[daemon] Processing: \"" + std::string(utf8_prefix(p.text, 50)) + "\"");
  co_await c.state.busy.set(true);
  co_await shielded(mark_processing(db, c, p));

  // Claimed from here on: the prompt ends with an answer, the CLI's or the stop's.
  Result<std::string> answer = Error{kStoppedAnswer, ErrorKind::Cancelled};
  if (!co_await stop_requested()) answer = co_await run_claude(c.config.claude_path, c.config.working_dir, p.text);
  const bool stopped = !answer && answer.kind() == ErrorKind::Cancelled;

  ojson record;
  record["role"] = "assistant";
  record["text"] = answer ? answer.value() : stopped ? std::string(kStoppedAnswer) : answer.error();
  record["status"] = answer ? "done" : "error";
  record["timestamp"] = {{".sv", "timestamp"}};
  std::string body = record.dump(-1, ' ', false, ojson::error_handler_t::replace);
  if (stopped) {
    log_line("[daemon] Stopped while the CLI ran; answering that the prompt was not finished");
    HttpClient quick(co_await asio::this_coro::executor, stop_write_limits());
    co_await shielded(deliver(quick, c, p, std::move(body)));
  } else {
    co_await shielded(deliver(db, c, p, std::move(body)));
  }
  co_await c.state.busy.set(false);
}

Task<> relay_cycle(HttpClient& db, AppState& state) {
  if (!co_await state.daemon_running.get()) co_return;
  const auto id_token = co_await state.id_token.get();
  const auto uid = co_await state.uid.get();
  AppConfig config = co_await state.config.get();
  if (!id_token || !uid) co_return;

  Cycle c{state, std::move(config), *uid, *id_token};
  auto reply = co_await db.get(c.at().branch());
  if (!reply) {
    if (reply.kind() != ErrorKind::Cancelled) log_line("[daemon] Poll error: " + reply.error());
    co_return;
  }
  if (reply->status == 401) {
    // The next cycle fetches with the new token; a renewal that failed is tried again then.
    (void)co_await renew_id_token(state, c.config.firebase_api_key, c.token);
    co_return;
  }
  if (reply->status < 200 || reply->status > 299) {
    log_line("[daemon] Poll HTTP " + status_text(reply->status));
    co_return;
  }
  if (reply->body_error) {
    log_line("[daemon] Poll error: " + *reply->body_error);
    co_return;
  }
  auto prompts = find_pending_prompts(reply->body);
  reply->body.clear();
  reply->body.shrink_to_fit();
  if (!prompts) {
    log_line("[daemon] Poll error: " + prompts.error());
    co_return;
  }
  for (const auto& p : prompts.value()) {
    if (co_await stop_requested()) co_return;  // not claimed: they wait for the next start
    co_await handle_prompt(db, c, p);
  }
}

}  // namespace

Task<> poll_messages(SharedState state, std::chrono::milliseconds interval) {
  co_await asio::this_coro::throw_if_cancelled(false);  // a stop is looked at between steps, never thrown
  HttpClient db(co_await asio::this_coro::executor);
  while (!co_await stop_requested()) {
    co_await sleep_for(interval);
    if (co_await stop_requested()) break;
    co_await relay_cycle(db, *state);
  }
}

}  // namespace farwick
