#include "daemon/notify/notifier.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "daemon/cycle/loop_stop.hpp"

#include "daemon/cycle/computer_identity.hpp"
#include "daemon/notify/notify_work.hpp"
#include "daemon/notify/push_delivery.hpp"
#include "daemon/notify/push_devices.hpp"
#include "daemon/notify/vapid_key_store.hpp"
#include "platform/branch_schema.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"
#include "state/relay_options.hpp"

namespace farwick {
namespace {

RelayOptions options_now() {
  auto folder = settings_folder();
  return folder ? load_relay_options(*folder) : RelayOptions{};
}

// A branch client of its own: the sending outlives the caller's.
struct Sending {
  HttpClient http;
  BranchClient db;
  Sending(Executor ex, const BranchAccount& account)
      : http(ex, limits()), db(http, account, [](std::string) -> Task<Result<std::string>> {
          co_return Error{"a notification does not renew the sign-in", ErrorKind::Refused};
        }) {}
  static HttpLimits limits() {
    HttpLimits l;
    l.connect = std::chrono::seconds(5);
    l.total = std::chrono::seconds(15);
    return l;
  }
};

// Removes a gone device's record, unless it subscribed again meanwhile.
Task<> remove_gone(BranchClient& db, PushDevice device) {
  CasChange change;
  change.compute = [&](std::string_view node) -> Task<CasStep> {
    auto entry = schema::read_device(nlohmann::json::parse(utf8_lossy(node), nullptr, false));
    if (!entry || entry->subscription != device.stored_subscription) co_return CasStep::leave();
    co_return CasStep::remove();
  };
  change.landed = [](std::string_view node) { return node == "null"; };
  auto outcome = co_await db.compare_and_set(schema::device(device.id), std::move(change));
  if (outcome.kind == CasOutcome::Kind::ReadFailed || outcome.kind == CasOutcome::Kind::WriteFailed) {
    log_line("[notify] Could not remove the gone device \"" + device.name + "\": " + outcome.error.text);
  }
}

// Counts the pushes of one event still going; the last one to end wakes the sender (on its strand).
struct Pending {
  explicit Pending(Executor ex, int n)
      : strand(ex), left(n), all_done(ex, asio::steady_timer::time_point::max()), outcomes(n) {}
  Executor strand;
  std::atomic<int> left;
  asio::steady_timer all_done;
  std::vector<DeviceOutcome> outcomes;  // each push writes its own slot before it counts down
};

Task<> push_one(std::shared_ptr<Sending> s, P256Key vapid, PushDevice device, PushEvent event,
                std::shared_ptr<Pending> pending, std::size_t slot) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const PushOutcome outcome = co_await deliver_push(vapid, device, event);
  pending->outcomes[slot] = DeviceOutcome{device.name, endpoint_for_log(device.endpoint), outcome};
  const bool stopping = co_await stop_requested();
  if (outcome == PushOutcome::Gone && !stopping) co_await remove_gone(s->db, device);
  if (--pending->left == 0) asio::post(pending->strand, [pending] { pending->all_done.cancel(); });
}

Task<Result<std::vector<DeviceOutcome>>> send_to_devices(BranchAccount account, BranchTexts texts, PushEvent event) {
  auto executor = co_await asio::this_coro::executor;
  auto s = std::make_shared<Sending>(executor, account);
  auto devices_reply = co_await s->db.get(schema::devices());
  if (!read_whole(devices_reply) || devices_reply->status != 200) {
    const std::string why = "could not read the devices that take notifications: " + failure_of(devices_reply);
    log_line("[notify] " + why);
    co_return Error{why, ErrorKind::Transport};
  }
  std::vector<PushDevice> wanting;
  for (auto& d : read_push_devices(devices_reply->body, texts)) {
    if (device_wants(d.choices, event.kind)) wanting.push_back(std::move(d));
  }
  if (wanting.empty()) co_return std::vector<DeviceOutcome>{};
  auto vapid = co_await account_vapid_key(s->db, texts);
  if (!vapid) {
    log_line("[notify] No notification sent: the account's VAPID key: " + vapid.error());
    co_return vapid.failure();
  }
  if (event.computer.empty()) event.computer = host_name();
  // Every device at once, so one slow push service holds up no other.
  auto pending = std::make_shared<Pending>(executor, static_cast<int>(wanting.size()));
  for (std::size_t i = 0; i < wanting.size(); ++i) {
    spawn_notification_work(executor, push_one(s, *vapid, std::move(wanting[i]), event, pending, i));
  }
  while (pending->left > 0) {
    auto [ec] = co_await pending->all_done.async_wait(as_tuple_awaitable);
    (void)ec;
    if (co_await stop_requested()) co_return Error{"stopped", ErrorKind::Cancelled};  // each push ends on its own
  }
  co_return pending->outcomes;
}

Task<> send_detached(BranchAccount account, BranchTexts texts, PushEvent event) {
  co_await asio::this_coro::throw_if_cancelled(false);
  (void)co_await send_to_devices(std::move(account), std::move(texts), std::move(event));
}

void spawn_detached(Executor executor, const BranchClient& db, BranchTexts texts, PushEvent event) {
  spawn_notification_work(executor, send_detached(db.account(), std::move(texts), std::move(event)));
}

}  // namespace

Task<Result<std::vector<DeviceOutcome>>> send_notification(const BranchClient& db, BranchTexts texts, PushEvent event) {
  co_return co_await send_to_devices(db.account(), std::move(texts), std::move(event));
}

namespace {

Task<> make_vapid_key(BranchAccount account, BranchTexts texts) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Sending s(co_await asio::this_coro::executor, account);
  auto key = co_await account_vapid_key(s.db, texts);
  if (!key && key.kind() != ErrorKind::Cancelled) log_line("[notify] The account's VAPID key: " + key.error());
}

}  // namespace

Task<> publish_vapid_key(BranchAccount account, BranchTexts texts) {
  if (account.uid.empty() || account.id_token.empty() || !options_now().notifications) co_return;
  if (vapid_key_known(account)) co_return;
  spawn_notification_work(co_await asio::this_coro::executor, make_vapid_key(std::move(account), std::move(texts)));
}

Task<> notify_request(const BranchClient& db, BranchTexts texts, std::string conversation, std::string message,
                      std::string request, std::string kind, std::string line) {
  const RelayOptions options = options_now();
  if (!options.notifications) co_return;
  PushEvent event;
  event.kind = PushKind::Request;
  event.conversation = std::move(conversation);
  event.message = std::move(message);
  event.request = std::move(request);
  event.request_kind = std::move(kind);
  event.line = std::move(line);
  event.ttl = options.approval_timeout;  // written just now: all of it is left
  spawn_detached(co_await asio::this_coro::executor, db, std::move(texts), std::move(event));
}

Task<> notify_run_end(const BranchClient& db, BranchTexts texts, std::string conversation, std::string message,
                      RunEnd end) {
  const RelayOptions options = options_now();
  if (!options.notifications) co_return;
  PushEvent event;
  event.conversation = std::move(conversation);
  event.message = std::move(message);
  event.line = std::move(end.text);
  event.ttl = std::chrono::hours(24);
  if (end.how == RunEnd::How::Answered) {
    const auto took = std::chrono::milliseconds(end.duration_ms.value_or(0));
    if (took < options.notify_after) co_return;  // a quick answer: the person is likely still looking
    event.kind = PushKind::Answer;
  } else {
    event.kind = PushKind::Failure;
  }
  spawn_detached(co_await asio::this_coro::executor, db, std::move(texts), std::move(event));
}

}  // namespace farwick
