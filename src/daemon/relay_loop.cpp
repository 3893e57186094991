#include "daemon/relay_loop.hpp"

#include <nlohmann/json.hpp>

#include "account/identity_client.hpp"
#include "daemon/cli_runner.hpp"
#include "daemon/database.hpp"
#include "daemon/snapshot_walk.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "state/session_store.hpp"

namespace farwick {
namespace {

using ojson = nlohmann::ordered_json;

std::string json_string(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A 401 on the fetch: renew the ID token once, with no lock held during the exchange.
Task<> refresh_token(AppState& state, const std::string& api_key) {
  auto refresh = co_await state.refresh_token.get();
  if (!refresh) co_return;
  auto reply = co_await refresh_auth_token(api_key, *refresh);
  if (!reply) co_return;  // silent: the next cycle gets 401 again and tries again
  co_await state.id_token.set(reply->id_token);
  co_await state.refresh_token.set(reply->refresh_token);
  {
    auto email = co_await state.email.lock();
    if (*email) save_session_to_disk(SavedSession{**email, reply->user_id, reply->refresh_token});
  }
  log_line("[daemon] Token refreshed");
}

Task<> handle_prompt(HttpClient& db, AppState& state, const DbAddress& at, const AppConfig& config,
                     const PendingPrompt& p) {
  log_line("[daemon] Processing: \"" + std::string(utf8_prefix(p.text, 50)) + "\"");
  co_await state.busy.set(true);
  const std::string status_url = at.message_status(p.conversation, p.message);
  (void)co_await db.put_json(status_url, json_string("processing"));

  auto answer = co_await run_claude(config.claude_path, config.working_dir, p.text);

  ojson record;
  record["role"] = "assistant";
  record["text"] = answer ? answer.value() : answer.error();
  record["status"] = answer ? "done" : "error";
  record["timestamp"] = {{".sv", "timestamp"}};
  (void)co_await db.post_json(at.messages(p.conversation),
                              record.dump(-1, ' ', false, ojson::error_handler_t::replace));
  (void)co_await db.put_json(status_url, json_string("done"));
  log_line("[daemon] Response sent");
  co_await state.busy.set(false);
}

Task<> relay_cycle(HttpClient& db, AppState& state) {
  if (!co_await state.daemon_running.get()) co_return;
  const auto id_token = co_await state.id_token.get();
  const auto uid = co_await state.uid.get();
  const AppConfig config = co_await state.config.get();
  if (!id_token || !uid) co_return;

  const DbAddress at(config.firebase_db_url, *uid, *id_token);
  auto reply = co_await db.get(at.branch());
  if (!reply) {
    log_line("[daemon] Poll error: " + reply.error());
    co_return;
  }
  if (reply->status == 401) {
    co_await refresh_token(state, config.firebase_api_key);
    co_return;
  }
  if (reply->status < 200 || reply->status > 299) {
    log_line("[daemon] Poll HTTP " + status_text(reply->status));
    co_return;
  }
  if (reply->body_error) co_return;
  auto prompts = find_pending_prompts(reply->body);
  reply->body.clear();
  reply->body.shrink_to_fit();
  if (!prompts) co_return;
  for (const auto& p : *prompts) co_await handle_prompt(db, state, at, config, p);
}

}  // namespace

Task<> poll_messages(SharedState state, std::chrono::milliseconds interval) {
  HttpClient db(co_await asio::this_coro::executor);
  for (;;) {
    co_await sleep_for(interval);
    co_await relay_cycle(db, *state);
  }
}

}  // namespace farwick
