/*
 * Sends one encrypted, signed push and repeats it until the push service settles it, the time runs
 * out or the relay stops. Each try builds a fresh body and signature, sends them, and either
 * returns an outcome or picks a pause and sleeps. Every return from the loop writes its log line
 * first. Removing a dead subscription is left to the caller, who learns of it from the outcome.
 */
#include "daemon/notify/push_delivery.hpp"

#include <algorithm>

#include "crypto/vapid.hpp"
#include "daemon/cycle/loop_stop.hpp"
#include "crypto/web_push_message.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace farwick {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::chrono::milliseconds> retry_after(const HttpResponse& r) {
  auto value = r.header("retry-after");
  // Six digits at most keep std::stoi within int. A date or a sign gives nothing, and the caller
  // falls back to its own pause.
  if (!value || value->empty() || value->size() > 6) return std::nullopt;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::chrono::seconds(std::stoi(*value));
}

void log_outcome(const PushDevice& d, const PushEvent& e, const std::string& what) {
  log_line("[notify] " + std::string(push_kind_name(e.kind)) + " notification to \"" + d.name + "\" at " +
           endpoint_for_log(d.endpoint) + ": " + what);
}

}  // namespace

Task<PushOutcome> deliver_push(P256Key vapid, PushDevice device, PushEvent event) {
  const PushTiming timing;
  co_return co_await deliver_push(std::move(vapid), std::move(device), std::move(event), timing);
}

// Parameters are taken by value, so they live in the coroutine's frame across each wait.
Task<PushOutcome> deliver_push(P256Key vapid, PushDevice device, PushEvent event, PushTiming timing) {
  auto executor = co_await asio::this_coro::executor;
  HttpLimits limits;
  limits.connect = std::min<std::chrono::milliseconds>(timing.request_limit, std::chrono::seconds(5));
  limits.total = timing.request_limit;
  limits.max_body = 64 * 1024;
  HttpClient http(executor, limits);
  const std::string payload = push_payload(event);
  const auto start = Clock::now();
  // The shorter of the two bounds the retrying: with the defaults, 86400 s against one hour, that
  // is 3600 s.
  const auto lasts = std::min<std::chrono::seconds>(event.ttl, timing.longest_retrying);
  const auto deadline = start + lasts;
  std::chrono::milliseconds pause = timing.first_pause;
  std::string last_failure;
  for (int attempt = 1;; ++attempt) {
    // The TTL header counts from the full ttl, not from the retry deadline, so the service may
    // hold a message longer than this loop tries. Rounded up: 90.5 s into 86400 gives 86310.
    const auto left = std::chrono::ceil<std::chrono::seconds>(start + event.ttl - Clock::now());
    auto body = encrypt_push_message(device.ua_public, device.auth, payload);
    auto authorization = vapid_authorization(vapid, device.endpoint, kVapidSubject, std::chrono::system_clock::now());
    if (!body || !authorization) {
      log_outcome(device, event, "not sent: " + (!body ? body.error() : authorization.error()));
      co_return PushOutcome::Refused;
    }
    HttpRequest request;
    request.method = "POST";
    request.url = device.endpoint;
    request.json_body = std::move(*body);
    request.body_type = "application/octet-stream";
    request.headers = {"Content-Encoding: aes128gcm",
                       "TTL: " + std::to_string(std::max<long long>(0, left.count())),
                       std::string("Urgency: ") + push_urgency(event.kind),
                       "Authorization: " + *authorization};
    if (auto topic = push_topic(event); !topic.empty()) request.headers.push_back("Topic: " + topic);
    auto reply = co_await http.send(std::move(request));
    if (co_await stop_requested()) {
      log_outcome(device, event, "not sent: the relay stopped");
      co_return PushOutcome::GaveUp;
    }
    std::optional<std::chrono::milliseconds> asked_pause;
    if (reply) {
      const int status = reply->status;
      if (status >= 200 && status < 300) {
        log_outcome(device, event, attempt == 1 ? "delivered" : "delivered after " + std::to_string(attempt) + " tries");
        co_return PushOutcome::Delivered;
      }
      if (status == 404 || status == 410) {
        log_outcome(device, event, status_text(status) + ": the subscription is gone, removing it");
        co_return PushOutcome::Gone;
      }
      // Only 429 and statuses from 500 up go on to a retry; a 301 or a 413 ends here.
      if (status != 429 && status < 500) {
        log_outcome(device, event, "refused, " + status_text(status));
        co_return PushOutcome::Refused;
      }
      last_failure = status_text(status);
      asked_pause = retry_after(*reply);
    } else {
      last_failure = "no answer from the push service";  // the error text names the endpoint
    }
    // A Retry-After replaces the pause for this round only, and the cap holds for both: 120 s
    // becomes 60 s by default.
    const auto wait = std::min(asked_pause.value_or(pause), timing.longest_pause);
    // Gives up before sleeping when the next try would start too late. With a 10 s ttl, default
    // pauses and instant replies, tries fall at 0, 1, 3 and 7 s, and the 8 s pause ends it.
    if (Clock::now() + wait >= deadline) {
      log_outcome(device, event, "gave up after " + std::to_string(attempt) + " tries (" + last_failure + ")");
      co_return PushOutcome::GaveUp;
    }
    asio::steady_timer timer(executor, wait);
    auto [ec] = co_await timer.async_wait(as_tuple_awaitable);
    (void)ec;
    if (co_await stop_requested()) {
      log_outcome(device, event, "given up: the relay stopped (" + last_failure + ")");
      co_return PushOutcome::GaveUp;
    }
    pause = std::min(pause * 2, timing.longest_pause);
  }
}

}  // namespace farwick
