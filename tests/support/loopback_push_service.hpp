// A push service on 127.0.0.1 for the notification tests: it makes each device's subscription
// keys itself (p256dh, auth), checks every request as a real push service would (the VAPID JWT
// signed ES256 over its raw signature with `aud` this origin, `exp` at most 24 h ahead and `sub` a
// URI; `TTL`; `Content-Encoding: aes128gcm`; at most 4096 bytes), decrypts the body with the
// device's keys and records it. Each device answers 201, or as the test asks: 404, 410, 429,
// 500, or never.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypto/p256_key.hpp"
#include "support/scripted_http_server.hpp"

namespace farwick::testing {

struct PushSubscription {
  std::string endpoint;
  std::string p256dh;  // base64url
  std::string auth;    // base64url
};

enum class PushAnswer { Created, NotFound, Gone, TooMany, Failed, Hang };

struct PushDelivery {
  std::string device;
  std::string plain;  // the decrypted payload; empty when the request was refused
  std::string problem;  // why it was refused (a malformed request); empty when it was valid
  int ttl = -1;
  std::string urgency;
  std::string topic;
  std::string vapid_key;  // the k= of the Authorization header
  int status = 0;         // what the service answered (0: it hung)
  std::chrono::steady_clock::time_point at;
  double wall_ms = 0;  // when it arrived, ms since the epoch (to set beside the stand-in's stamps)
};

class LoopbackPushService {
 public:
  LoopbackPushService();

  std::string origin() const { return server_.url(); }
  // A new device's subscription; its pushes are recorded under `device`.
  PushSubscription subscribe(const std::string& device);
  void answer(const std::string& device, PushAnswer how);

  std::vector<PushDelivery> deliveries() const;
  // Accepted messages (201) for one device.
  std::vector<PushDelivery> received(const std::string& device) const;
  // Requests the service refused as malformed, with their problems.
  std::vector<std::string> problems() const;
  // The keys of a device, so a test can show that only they open a message.
  const P256Key& device_key(const std::string& device) const;
  std::string device_auth(const std::string& device) const;

 private:
  struct Device {
    P256Key key;
    std::string auth;
    PushAnswer answer = PushAnswer::Created;
  };
  ScriptedReply handle(const ReceivedRequest& request);
  std::optional<std::string> check_vapid(const std::string& header, PushDelivery& into) const;

  mutable std::mutex mu_;
  std::map<std::string, Device> devices_;  // by the token in the endpoint's path
  std::map<std::string, std::string> names_;  // token -> device name
  std::vector<PushDelivery> deliveries_;
  ScriptedHttpServer server_;  // last: stops before the members its handler reads
};

}  // namespace farwick::testing
