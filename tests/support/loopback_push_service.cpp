/*
 * Plays the push service's side of Web Push for tests: it issues subscriptions whose private keys
 * it keeps, then judges each incoming POST against them. A subscription's random token is the last
 * part of its endpoint path and leads handle() back to the device's keys and scripted answer.
 * Requests that handle() finishes processing end as an entry in deliveries_, refused ones
 * included, and the query methods filter copies of that list. The mutex guards the two maps and
 * the list, which test threads and the server's handler share.
 */
#include "support/loopback_push_service.hpp"

#include <nlohmann/json.hpp>

#include "crypto/base64url.hpp"
#include "crypto/crypto_primitives.hpp"
#include "crypto/web_push_message.hpp"

namespace farwick::testing {
namespace {

// subscribe() builds endpoints with this prefix and handle() strips it again, so both must use the
// same one.
constexpr const char* kPathPrefix = "/push/";

bool is_base64url_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::optional<long long> whole_number(const std::string& text) {
  // Twelve digits at most keeps stoll within long long, so it cannot throw on a long header value.
  if (text.empty() || text.size() > 12) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::stoll(text);
}

}  // namespace

// The handler captures this; server_ is initialized after the mutex, maps and list, so a request
// finds them already built.
LoopbackPushService::LoopbackPushService()
    : server_([this](const ReceivedRequest& r) { return handle(r); }) {}

PushSubscription LoopbackPushService::subscribe(const std::string& device) {
  Device d{P256Key::generate().value(), random_bytes(kPushAuthBytes).value(), PushAnswer::Created};
  const std::string token = random_hex(16).value();
  // Must come before the move into devices_ below, because it still reads the key and auth from d.
  PushSubscription sub{origin() + kPathPrefix + token, base64url_encode(d.key.public_point()), base64url_encode(d.auth)};
  std::lock_guard lock(mu_);
  devices_.emplace(token, std::move(d));
  names_[token] = device;
  return sub;
}

// Changes each subscription made under this name, since a name used twice has two tokens; an
// unknown name changes nothing.
void LoopbackPushService::answer(const std::string& device, PushAnswer how) {
  std::lock_guard lock(mu_);
  for (auto& [token, name] : names_) {
    if (name == device) devices_.at(token).answer = how;
  }
}

std::vector<PushDelivery> LoopbackPushService::deliveries() const {
  std::lock_guard lock(mu_);
  return deliveries_;
}

std::vector<PushDelivery> LoopbackPushService::received(const std::string& device) const {
  std::vector<PushDelivery> out;
  // deliveries() takes the lock itself and returns a copy, so this method must not hold mu_, which
  // is not recursive.
  for (auto& d : deliveries()) {
    if (d.device == device && d.status == 201) out.push_back(d);
  }
  return out;
}

std::vector<std::string> LoopbackPushService::problems() const {
  std::vector<std::string> out;
  for (auto& d : deliveries()) {
    if (!d.problem.empty()) out.push_back(d.device + ": " + d.problem);
  }
  return out;
}

// The reference outlives the lock: map nodes stay put when others are inserted, and nothing here
// erases a device. With a repeated name, the first token in sort order wins.
const P256Key& LoopbackPushService::device_key(const std::string& device) const {
  std::lock_guard lock(mu_);
  for (auto& [token, name] : names_) {
    if (name == device) return devices_.at(token).key;
  }
  throw std::out_of_range("no such device");
}

std::string LoopbackPushService::device_auth(const std::string& device) const {
  std::lock_guard lock(mu_);
  for (auto& [token, name] : names_) {
    if (name == device) return devices_.at(token).auth;
  }
  return {};
}

// Returns the reason for refusal, or nullopt when the header passes. The key is stored in `into`
// before it is checked, so a refused delivery can still show it.
std::optional<std::string> LoopbackPushService::check_vapid(const std::string& header, PushDelivery& into) const {
  // vapid t=<JWT>, k=<key>
  if (header.rfind("vapid ", 0) != 0) return "Authorization is not vapid";
  const auto t_at = header.find("t=");
  const auto k_at = header.find("k=");
  if (t_at == std::string::npos || k_at == std::string::npos) return "vapid without t= and k=";
  // Skips the two characters of "t=" or "k=" and reads up to a comma, a space or the end. In
  // "vapid t=abc, k=xyz", t_at is 6 and end is 11, giving 3 characters from index 8: "abc".
  auto field = [&](std::size_t at) {
    const auto end = header.find_first_of(", ", at + 2);
    return header.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
  };
  const std::string jwt = field(t_at);
  into.vapid_key = field(k_at);
  const auto dot1 = jwt.find('.');
  const auto dot2 = jwt.find('.', dot1 + 1);
  if (dot1 == std::string::npos || dot2 == std::string::npos) return "JWT not in three parts";
  auto head = base64url_decode(jwt.substr(0, dot1));
  auto claims_text = base64url_decode(jwt.substr(dot1 + 1, dot2 - dot1 - 1));
  auto sig = base64url_decode(jwt.substr(dot2 + 1));
  auto key_bytes = base64url_decode(into.vapid_key);
  if (!head || !claims_text || !sig || !key_bytes) return "JWT or key not base64url";
  auto key = P256Key::from_public(*key_bytes);
  if (!key) return "k is not a P-256 point";
  if (sig->size() != kEs256SignatureBytes) return "signature is not raw r||s";
  // The signature covers the first two parts as sent, still encoded and with the dot between them.
  if (!key->verify(jwt.substr(0, dot2), *sig)) return "signature does not verify";
  // With exceptions off, bad JSON gives a discarded value, which the is_object() checks then
  // reject.
  const auto h = nlohmann::json::parse(*head, nullptr, false);
  const auto c = nlohmann::json::parse(*claims_text, nullptr, false);
  if (!h.is_object() || h.value("alg", "") != "ES256") return "alg is not ES256";
  if (!c.is_object()) return "claims not an object";
  if (c.value("aud", "") != origin()) return "aud is not the endpoint's origin";
  if (!c.contains("exp") || !c["exp"].is_number_integer()) return "no exp";
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto exp = c["exp"].get<long long>();
  // With now at 1000, exp may be 1001 to 87400.
  if (exp <= now || exp > now + 24 * 3600) return "exp not within 24 h";
  const std::string sub = c.value("sub", "");
  if (sub.rfind("mailto:", 0) != 0 && sub.rfind("https://", 0) != 0) return "sub is not a mailto: or https: URI";
  if (sub.find_first_of(" <>") != std::string::npos) return "sub has spaces or angle brackets";
  return std::nullopt;
}

ScriptedReply LoopbackPushService::handle(const ReceivedRequest& request) {
  PushDelivery d;
  // Both clocks are read before locking, so waiting for another request does not shift the arrival
  // time.
  d.at = std::chrono::steady_clock::now();
  d.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::unique_lock lock(mu_);
  const std::string token =
      request.target.rfind(kPathPrefix, 0) == 0 ? request.target.substr(std::string(kPathPrefix).size()) : "";
  auto found = devices_.find(token);
  // Recorded without a problem text, so problems() does not list it.
  if (request.method != "POST" || found == devices_.end()) {
    d.device = "?";
    d.status = 404;
    deliveries_.push_back(d);
    return ScriptedReply(404, "");
  }
  Device& device = found->second;
  d.device = names_[token];
  // Records d as filled so far, so fields parsed before the failing check are kept.
  auto refuse = [&](int status, std::string why) {
    d.problem = std::move(why);
    d.status = status;
    deliveries_.push_back(d);
    return ScriptedReply(status, "");
  };
  if (auto bad = check_vapid(request.header("authorization"), d)) return refuse(403, "BadJwtToken: " + *bad);
  auto ttl = whole_number(request.header("ttl"));
  if (!ttl) return refuse(400, "no TTL");
  d.ttl = static_cast<int>(*ttl);
  d.urgency = request.header("urgency");
  if (!d.urgency.empty() && d.urgency != "very-low" && d.urgency != "low" && d.urgency != "normal" && d.urgency != "high") {
    return refuse(400, "bad Urgency");
  }
  d.topic = request.header("topic");
  if (d.topic.size() > 32) return refuse(400, "Topic longer than 32");
  for (char c : d.topic) {
    if (!is_base64url_letter(c)) return refuse(400, "Topic not base64url");
  }
  if (request.header("content-encoding") != "aes128gcm") return refuse(400, "Content-Encoding is not aes128gcm");
  if (request.body.size() > kPushBodyLimit) return refuse(413, "body over 4096 bytes");
  auto plain = decrypt_push_message(device.key, device.auth, request.body);
  if (!plain) return refuse(400, "body does not decrypt: " + plain.error());
  // Reached only by valid requests: a scripted failure leaves problem empty, and the plaintext is
  // kept only for Created.
  switch (device.answer) {
    case PushAnswer::Created: d.status = 201; d.plain = *plain; break;
    case PushAnswer::NotFound: d.status = 404; break;
    case PushAnswer::Gone: d.status = 410; break;
    case PushAnswer::TooMany: d.status = 429; break;
    case PushAnswer::Failed: d.status = 500; break;
    case PushAnswer::Hang: d.status = 0; break;
  }
  deliveries_.push_back(d);
  if (d.status == 0) {
    ScriptedReply hang(200, "");
    hang.hang = true;
    return hang;
  }
  return ScriptedReply(d.status, "", "text/plain");
}

}  // namespace farwick::testing
