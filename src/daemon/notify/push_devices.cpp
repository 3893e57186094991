/*
 * Turns the branch's device records into PushDevice values that a push can be sent to. Each record
 * passes a chain of checks (shape, opening, endpoint, keys), and the first that fails ends it with
 * an error. The list reader drops such a record and carries on, so one bad record does not cost
 * the other devices their pushes.
 */
#include "daemon/notify/push_devices.hpp"

#include <nlohmann/json.hpp>

#include "crypto/base64url.hpp"
#include "crypto/p256_key.hpp"
#include "crypto/vapid.hpp"
#include "crypto/web_push_message.hpp"
#include "platform/loopback_host.hpp"
#include "platform/text.hpp"

namespace farwick {
namespace {

Error invalid(std::string why) { return Error{std::move(why), ErrorKind::Invalid}; }

// Either base64url alphabet, with or without padding, as browsers give them.
std::optional<std::string> decode_key(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  // Maps the standard alphabet onto the URL one, so "ab+/" becomes "ab-_" and one decoder serves
  // both.
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return base64url_decode(text);
}

bool sendable_endpoint(std::string_view endpoint) {
  const std::string origin = endpoint_origin(endpoint);
  if (origin.empty()) return false;
  if (origin.rfind("https://", 0) == 0) return true;
  std::string_view host = std::string_view(origin).substr(7);
  if (host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return is_loopback_host(host);
}

}  // namespace

Result<PushDevice> read_push_device(std::string_view id, const nlohmann::json& value, const BranchTexts& texts) {
  auto entry = schema::read_device(value);
  if (!entry) return invalid("not a device record");
  const std::string device(id);
  auto subscription = texts.open(text_field::kDevicesConversation, device, text_field::kDeviceSubscription,
                                 entry->subscription);
  if (!subscription) return subscription.failure();
  auto fields = schema::read_subscription(*subscription);
  if (!fields) return invalid("the subscription is not an endpoint with its keys");
  if (fields->endpoint.size() > 2048 || !sendable_endpoint(fields->endpoint)) {
    return invalid("the endpoint is not an https address");
  }
  auto ua_public = decode_key(fields->p256dh);
  auto auth = decode_key(fields->auth);
  if (!ua_public || !auth || auth->size() != kPushAuthBytes || !P256Key::from_public(*ua_public)) {
    return invalid("the subscription's keys are not a P-256 key and a 16-byte secret");
  }
  PushDevice out;
  out.id = device;
  // Unlike the subscription, the name has no failure path here, so it never turns a device away.
  out.name = texts.shown(text_field::kDevicesConversation, device, text_field::kDeviceName, entry->name);
  out.name = std::string(utf8_prefix(out.name, 80));
  out.choices = entry->choices;
  out.endpoint = std::move(fields->endpoint);
  out.ua_public = std::move(*ua_public);
  out.auth = std::move(*auth);
  // The text as stored, not the opened one; moved only now because opening it needed it above.
  out.stored_subscription = std::move(entry->subscription);
  return out;
}

std::vector<PushDevice> read_push_devices(std::string_view node, const BranchTexts& texts) {
  std::vector<PushDevice> out;
  const auto doc = nlohmann::json::parse(utf8_lossy(node), nullptr, false);
  // Text that does not parse gives a discarded value, not an exception, and ends here as an empty
  // list.
  if (!doc.is_object()) return out;
  for (const auto& [id, value] : doc.items()) {
    auto device = read_push_device(id, value, texts);
    if (device) out.push_back(std::move(*device));
  }
  return out;
}

std::string endpoint_for_log(std::string_view endpoint) {
  std::string origin = endpoint_origin(endpoint);
  return origin.empty() ? "(an unusable endpoint)" : origin;
}

}  // namespace farwick
