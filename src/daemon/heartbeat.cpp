#include "daemon/heartbeat.hpp"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <nlohmann/json.hpp>

#include "daemon/loop_stop.hpp"
#include "daemon/token_renewal.hpp"
#include "platform/db_address.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace farwick {
namespace {

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  return utf8_lossy(buf);
}

unsigned long long seconds_since_epoch() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<unsigned long long>(s.count());
}

// A 401 renews the token as the relay renews it, so a switched-off daemon goes on saying "stopped".
Task<Result<HttpResponse>> put_beat(HttpClient& client, AppState& state, const AppConfig& config, std::string uid,
                                    std::string token, std::string body) {
  auto reply = co_await client.put_json(DbAddress(config.firebase_db_url, uid, token).heartbeat(), body);
  if (!reply || reply->status != 401) co_return reply;
  auto renewed = co_await renew_id_token(state, config.firebase_api_key, token);
  if (!renewed) co_return reply;
  co_return co_await client.put_json(DbAddress(config.firebase_db_url, uid, renewed.value()).heartbeat(), body);
}

}  // namespace

Task<> send_heartbeat(HttpClient& client, AppState& state) {
  const auto id_token = co_await state.id_token.get();
  const auto uid = co_await state.uid.get();
  const AppConfig config = co_await state.config.get();
  const bool running = co_await state.daemon_running.get();
  const bool busy = co_await state.busy.get();
  if (!id_token || !uid) co_return;

  nlohmann::ordered_json record;
  record["hostname"] = host_name();
  record["lastHeartbeat"] = {{".sv", "timestamp"}};
  record["status"] = !running ? "stopped" : busy ? "busy" : "idle";
  record["uptime"] = seconds_since_epoch();
  const std::string body = record.dump();
  auto reply = co_await put_beat(client, state, config, *uid, *id_token, body);
  if (reply) {
    log_line("[heartbeat] Sent: HTTP " + status_text(reply->status));
  } else if (reply.kind() != ErrorKind::Cancelled) {
    log_line("[heartbeat] Error: " + reply.error());
  }
}

Task<> heartbeat_loop(SharedState state, std::chrono::milliseconds first_delay, std::chrono::milliseconds interval) {
  co_await asio::this_coro::throw_if_cancelled(false);  // a stop is looked at between steps, never thrown
  HttpClient client(co_await asio::this_coro::executor);
  co_await sleep_for(first_delay);
  while (!co_await stop_requested()) {
    co_await send_heartbeat(client, *state);
    if (co_await stop_requested()) break;
    co_await sleep_for(interval);
  }
}

}  // namespace farwick
