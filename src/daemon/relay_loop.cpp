#include "daemon/relay_loop.hpp"

#include "daemon/loop_stop.hpp"
#include "daemon/prompt_handling.hpp"
#include "daemon/snapshot_walk.hpp"
#include "daemon/token_renewal.hpp"
#include "platform/db_address.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace farwick {
namespace {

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
