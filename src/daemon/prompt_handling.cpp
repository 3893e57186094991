#include "daemon/prompt_handling.hpp"

#include <nlohmann/json.hpp>

#include "daemon/cli_runner.hpp"
#include "daemon/loop_stop.hpp"
#include "daemon/relay_loop.hpp"
#include "daemon/token_renewal.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace farwick {
namespace {

using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::string json_string(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

AddressOf status_of(const PendingPrompt& p) {
  return [conversation = p.conversation, message = p.message](const DbAddress& at) {
    return at.message_status(conversation, message);
  };
}

// The answer record, then the done mark.
Task<> deliver(HttpClient& client, Cycle& c, PendingPrompt p, std::string record) {
  AddressOf messages = [conversation = p.conversation](const DbAddress& at) { return at.messages(conversation); };
  auto sent = co_await cycle_write(client, c, "POST", std::move(messages), std::move(record));
  if (written(sent)) {
    log_line("[daemon] Response sent");
  } else {
    log_line("[daemon] Could not write the answer: " + failure_of(sent));
  }
  // Marked done whatever became of the answer: run again, the prompt would have effects twice.
  auto done = co_await cycle_write(client, c, "PUT", status_of(p), json_string("done"));
  if (!written(done)) log_line("[daemon] Could not mark the prompt done: " + failure_of(done));
}

Task<> mark_processing(HttpClient& client, Cycle& c, PendingPrompt p) {
  // A processing mark that fails is let go: the prompt runs all the same (and may run again in the
  // next cycle, since it still reads "pending").
  (void)co_await cycle_write(client, c, "PUT", status_of(p), json_string("processing"));
}

// Short limits for the writes after a stop: the program is usually on its way out.
HttpLimits stop_write_limits() {
  HttpLimits limits;
  limits.connect = 2s;
  limits.total = 3s;
  return limits;
}


}  // namespace

Task<Result<HttpResponse>> cycle_write(HttpClient& client, Cycle& c, std::string method, AddressOf address,
                                       std::string body, std::vector<std::string> headers) {
  HttpRequest first{method, address(c.at()), body, headers};
  auto reply = co_await client.send(std::move(first));
  if (!reply || reply->status != 401) co_return reply;
  auto renewed = co_await renew_id_token(c.state, c.config.firebase_api_key, c.token);
  if (!renewed) co_return reply;
  c.token = std::move(renewed.value());
  HttpRequest again{std::move(method), address(c.at()), std::move(body), std::move(headers)};
  co_return co_await client.send(std::move(again));
}

bool written(const Result<HttpResponse>& r) { return r && r->status >= 200 && r->status <= 299; }

std::string failure_of(const Result<HttpResponse>& r) { return r ? "HTTP " + status_text(r->status) : r.error(); }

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

}  // namespace farwick
