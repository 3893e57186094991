/*
 * Builds the authorization value for a push request: the endpoint is cut down to its origin, which
 * becomes the token's audience, and the token is signed with the key whose public point is sent
 * beside it.
 */
#include "crypto/vapid.hpp"

#include <nlohmann/json.hpp>

#include "crypto/base64url.hpp"

namespace farwick {

std::string endpoint_origin(std::string_view endpoint) {
  std::size_t scheme_end = endpoint.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::string_view scheme = endpoint.substr(0, scheme_end);
  if (scheme != "https" && scheme != "http") return {};
  const std::size_t host_at = scheme_end + 3;
  // The first of these characters ends the host, so a query without a path is cut off too; with
  // none of them, the rest is taken whole.
  const std::size_t end = endpoint.find_first_of("/?#", host_at);
  const std::string_view authority = endpoint.substr(host_at, end == std::string_view::npos ? endpoint.npos : end - host_at);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
  return std::string(endpoint.substr(0, host_at)) + std::string(authority);
}

Result<std::string> vapid_authorization(const P256Key& key, std::string_view endpoint, std::string_view subject,
                                        std::chrono::system_clock::time_point now) {
  const std::string aud = endpoint_origin(endpoint);
  if (aud.empty()) return Error{"a push endpoint must be an https address", ErrorKind::Invalid};
  // Seconds since the epoch: a present of 1000 gives 1000 + 43200 = 44200.
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>((now + kVapidLifetime).time_since_epoch()).count();
  const nlohmann::json claims = {{"aud", aud}, {"exp", exp}, {"sub", std::string(subject)}};
  std::string signing_input = base64url_encode(R"({"typ":"JWT","alg":"ES256"})");
  signing_input += '.';
  base64url_append(signing_input, claims.dump());
  // The signature covers header, dot and claims as encoded, so that very string goes into the
  // token unchanged.
  auto sig = key.sign(signing_input);
  if (!sig) return sig.failure();
  std::string out = "vapid t=";
  out += signing_input;
  out += '.';
  base64url_append(out, *sig);
  out += ", k=";
  base64url_append(out, key.public_point());
  return out;
}

}  // namespace farwick
