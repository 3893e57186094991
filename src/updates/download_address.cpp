#include "updates/download_address.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>
#include <string>

#include "platform/http_client.hpp"

namespace farwick {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
};

// The scheme and host of `url`, as curl reads them; false when it does not parse.
bool split_address(std::string_view url, CurlText& scheme, CurlText& host) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  const std::string text(url);
  return u && curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
         curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) == CURLUE_OK &&
         curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) == CURLUE_OK;
}

}  // namespace

bool is_loopback_address(std::string_view url) {
  CurlText scheme, host;
  return split_address(url, scheme, host) && is_loopback_host(host.p);
}

Result<bool> check_download_address(std::string_view url, std::string_view what) {
  const std::string shown = url_without_query(url);
  CurlText scheme, host;
  if (!split_address(url, scheme, host)) {
    return Error{"the " + std::string(what) + " address is not a valid URL: " + shown};
  }
  const std::string s = lower(scheme.p);
  if (s == "https") return true;
  if (s == "http" && is_loopback_host(host.p)) return true;
  return Error{"the " + std::string(what) + " must be fetched over https: " + shown};
}

}  // namespace farwick
