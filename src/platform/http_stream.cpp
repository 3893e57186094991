/*
 * Works out where a redirect leads and whether it may be followed, leaving all address parsing to
 * libcurl's URL API. resolve_redirect turns a Location value into an absolute address, and
 * redirect_allowed judges such an address by its scheme and host. They share no state: each call
 * parses into its own handle, which is freed on every return path.
 */
#include "platform/http_stream.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <system_error>

#include <asio/ip/address.hpp>

namespace farwick {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Copies the component and frees curl's own string, so callers never hold curl memory.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

std::string lowercase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool loopback_host(std::string host) {
  host = lowercase(std::move(host));
  if (host == "localhost") return true;
  // A URL carries an IPv6 host in brackets, which make_address does not accept: "[::1]" becomes
  // "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::error_code ec;
  // Nothing is looked up: a name other than localhost sets ec and so counts as not loopback.
  auto address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

}  // namespace

std::optional<std::string> resolve_redirect(const std::string& from, const std::string& location) {
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // With an address already set, a relative one is resolved against it.
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  return part(u.get(), CURLUPART_URL);
}

bool redirect_allowed(const std::string& absolute_url) {
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, absolute_url.c_str(), 0) != CURLUE_OK) return false;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  if (!scheme || !host) return false;
  if (*scheme == "https") return true;
  return *scheme == "http" && loopback_host(*host);
}

}  // namespace farwick
