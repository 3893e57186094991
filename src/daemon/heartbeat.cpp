#include "daemon/heartbeat.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <nlohmann/json.hpp>

#include "build_settings.hpp"
#include "daemon/computer_identity.hpp"
#include "daemon/loop_stop.hpp"
#include "daemon/token_renewal.hpp"
#include "platform/db_address.hpp"
#include "platform/heap_trim.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace farwick {
namespace {

unsigned long long seconds_since_epoch() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<unsigned long long>(s.count());
}

using Where = std::string (*)(const DbAddress&, const std::string& computer);

std::string heartbeat_node(const DbAddress& at, const std::string&) { return at.heartbeat(); }
std::string presence_node(const DbAddress& at, const std::string& computer) { return at.computer(computer); }

// A 401 renews the token as the relay renews it, so a switched-off daemon goes on saying "stopped".
Task<Result<HttpResponse>> put_beat(HttpClient& client, AppState& state, const AppConfig& config, std::string uid,
                                    std::string token, Where where, std::string computer, std::string body) {
  auto reply = co_await client.put_json(where(DbAddress(config.firebase_db_url, uid, token), computer), body);
  if (!reply || reply->status != 401) co_return reply;
  auto renewed = co_await renew_id_token(state, config.firebase_api_key, token);
  if (!renewed) co_return reply;
  co_return co_await client.put_json(where(DbAddress(config.firebase_db_url, uid, renewed.value()), computer), body);
}

// Logged on the first failure of a run of them only: a long outage is one line, not one a beat.
std::atomic<bool> presence_failing{false};

// `_computers/{id}`: the remote client lists each computer on the account by these names.
Task<> send_presence(HttpClient& client, AppState& state, const AppConfig& config, const std::string& uid,
                     const std::string& token, const std::string& status) {
  auto me = this_computer();
  if (!me) {
    if (!presence_failing.exchange(true)) log_line("[heartbeat] Presence not sent: " + me.error());
    co_return;
  }
  nlohmann::ordered_json record;
  record["status"] = status;
  record["hostname"] = me->host;
  record["version"] = build::version;
  record["lastSeen"] = {{".sv", "timestamp"}};
  auto reply = co_await put_beat(client, state, config, uid, token, presence_node, me->id, record.dump());
  if (reply && reply->status >= 200 && reply->status <= 299) {
    presence_failing = false;
  } else if (!reply && reply.kind() == ErrorKind::Cancelled) {
    co_return;
  } else if (!presence_failing.exchange(true)) {
    log_line("[heartbeat] Presence not sent: " + (reply ? "HTTP " + status_text(reply->status) : reply.error()));
  }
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
  const std::string status = record["status"].get<std::string>();
  const std::string body = record.dump();
  const std::string no_computer;
  auto reply = co_await put_beat(client, state, config, *uid, *id_token, heartbeat_node, no_computer, body);
  if (reply) {
    log_line("[heartbeat] Sent: HTTP " + status_text(reply->status));
  } else if (reply.kind() != ErrorKind::Cancelled) {
    log_line("[heartbeat] Error: " + reply.error());
  }
  // The token as the beat left it: a renewal there is in the state now.
  const auto token = co_await state.id_token.get();
  co_await send_presence(client, state, config, *uid, token.value_or(*id_token), status);
}

Task<> heartbeat_loop(SharedState state, std::chrono::milliseconds first_delay, std::chrono::milliseconds interval) {
  co_await asio::this_coro::throw_if_cancelled(false);  // a stop is looked at between steps, never thrown
  HttpClient client(co_await asio::this_coro::executor);
  co_await sleep_for(first_delay);
  while (!co_await stop_requested()) {
    co_await send_heartbeat(client, *state);
    return_free_heap_pages();  // the heartbeat paces the idle relay: a good moment to give back
    if (co_await stop_requested()) break;
    co_await sleep_for(interval);
  }
}

}  // namespace farwick
