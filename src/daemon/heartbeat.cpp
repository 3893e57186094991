#include "daemon/heartbeat.hpp"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <nlohmann/json.hpp>

#include "daemon/database.hpp"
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

}  // namespace

Task<> send_heartbeat(HttpClient& client, AppState& state) {
  const auto id_token = co_await state.id_token.get();
  const auto uid = co_await state.uid.get();
  const AppConfig config = co_await state.config.get();
  const bool running = co_await state.daemon_running.get();
  const bool busy = co_await state.busy.get();
  if (!id_token || !uid) co_return;

  const std::string url = DbAddress(config.firebase_db_url, *uid, *id_token).heartbeat();
  nlohmann::ordered_json record;
  record["hostname"] = host_name();
  record["lastHeartbeat"] = {{".sv", "timestamp"}};
  record["status"] = !running ? "stopped" : busy ? "busy" : "idle";
  record["uptime"] = seconds_since_epoch();
  auto reply = co_await client.put_json(url, record.dump());
  if (reply) {
    log_line("[heartbeat] Sent: HTTP " + status_text(reply->status));
  } else {
    log_line("[heartbeat] Error: " + reply.error());
  }
}

Task<> heartbeat_loop(SharedState state, std::chrono::milliseconds first_delay, std::chrono::milliseconds interval) {
  HttpClient client(co_await asio::this_coro::executor);
  co_await sleep_for(first_delay);
  for (;;) {
    co_await send_heartbeat(client, *state);
    co_await sleep_for(interval);
  }
}

}  // namespace farwick
