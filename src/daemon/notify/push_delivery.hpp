// One notification to one device: encrypted to its subscription, signed with the account's VAPID
// key, and sent to its push service. 429 and 5xx (and no answer at all) are tried again with a
// growing pause (or the service's Retry-After) while the message's TTL lasts; 404 and 410 mean the
// subscription is gone. Nothing here waits on a run.
#pragma once

#include <chrono>
#include <string>

#include "crypto/p256_key.hpp"
#include "daemon/notify/push_devices.hpp"
#include "daemon/notify/push_event.hpp"
#include "platform/async.hpp"

namespace farwick {

enum class PushOutcome {
  Delivered,  // the push service took it (201)
  Gone,       // 404 or 410: the subscription no longer exists
  Refused,    // another 4xx: the service will never take it as it is
  GaveUp,     // still failing when its TTL ran out
};

struct PushTiming {
  std::chrono::milliseconds first_pause{1000};
  std::chrono::milliseconds longest_pause{std::chrono::seconds(60)};
  std::chrono::milliseconds request_limit{std::chrono::seconds(10)};  // one request, connect to reply
  std::chrono::seconds longest_retrying{std::chrono::hours(1)};       // however long the TTL
};

// Who signs: a mailto: or https: URI push services accept, naming no user.
inline constexpr const char* kVapidSubject = "mailto:notifications@farwick.invalid";

Task<PushOutcome> deliver_push(P256Key vapid, PushDevice device, PushEvent event, PushTiming timing);
Task<PushOutcome> deliver_push(P256Key vapid, PushDevice device, PushEvent event);  // the default timing

}  // namespace farwick
