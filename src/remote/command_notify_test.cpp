// `farwick-remote notify-test`: a test notification to every device of the account that takes
// notifications, signed with the account's VAPID key as its computers sign theirs, and what each
// device's push service said.
#include <iostream>

#include <nlohmann/json.hpp>

#include "daemon/notify/notifier.hpp"
#include "platform/branch_schema.hpp"
#include "remote/exit_codes.hpp"
#include "remote/remote_commands.hpp"

namespace farwick::remote {
namespace {

const char* said(PushOutcome o) {
  switch (o) {
    case PushOutcome::Delivered: return "sent";
    case PushOutcome::Gone: return "its subscription is gone (removed; turn notifications on there again)";
    case PushOutcome::Refused: return "refused by its push service";
    case PushOutcome::GaveUp: return "its push service did not take it";
  }
  return "not sent";
}

}  // namespace

Task<int> run_notify_test(RemoteBranch& db) {
  const int paired = co_await check_paired(db);
  if (paired != kOk) co_return paired;
  // No key on the account: no device can have subscribed, and this command makes none.
  auto vapid = co_await db.call("GET", schema::vapid());
  if (!vapid || !vapid->ok()) co_return report_db_failure("reading the account's notification key", vapid, db);
  if (!schema::read_vapid(vapid->body)) {
    std::cerr << "farwick-remote: no device takes notifications yet: turn them on in the phone app's Settings\n";
    co_return kNoAnswer;
  }
  PushEvent event;
  event.kind = PushKind::Test;
  event.computer = "farwick-remote";
  event.line = "Notifications work on this device.";
  event.ttl = std::chrono::minutes(10);
  auto outcomes = co_await send_notification(db.branch(), db.texts(), event);
  if (!outcomes) {
    std::cerr << "farwick-remote: no test notification sent: " << outcomes.error() << "\n";
    co_return kUnreachable;
  }
  if (outcomes->empty()) {
    std::cerr << "farwick-remote: no device takes notifications: turn them on in the phone app's Settings\n";
    co_return kNoAnswer;
  }
  int delivered = 0;
  for (const auto& o : *outcomes) {
    std::cout << o.device << " (" << o.push_service << "): " << said(o.outcome) << "\n";
    delivered += o.outcome == PushOutcome::Delivered;
  }
  co_return delivered > 0 ? kOk : kUnreachable;
}

}  // namespace farwick::remote
