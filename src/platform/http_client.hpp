// The one HTTP(S) client of the program: libcurl's multi interface driven by the Asio runtime,
// so no runtime thread ever waits on the network. TLS verifies certificates and host names
// against the system's trust store. One client keeps its connections open between requests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async.hpp"
#include "platform/result.hpp"

namespace farwick {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> json_body;  // sent with Content-Type: application/json
  std::vector<std::string> headers;      // extra "Name: value" lines
};

struct HttpResponse {
  int status = 0;
  std::string body;
  // Set when the status arrived but the body could not be read to its end.
  std::optional<std::string> body_error;
};

struct HttpLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds total{std::chrono::seconds(30)};  // the whole exchange
  std::size_t max_body = std::size_t{256} << 20;
  bool follow_redirects = false;
};

class HttpClient {
 public:
  explicit HttpClient(Executor ex, HttpLimits limits = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Fails only when no status arrived: "error sending request for url (<url without query>)",
  // of kind Transport (refused, cut, timed out), or Cancelled when the awaiting coroutine's
  // cancellation (any type) ended it or the client was destroyed first. Cancelling drops the
  // transfer and its connection at once; the client stays usable.
  Task<Result<HttpResponse>> send(HttpRequest request);

  Task<Result<HttpResponse>> get(std::string url) { return send({"GET", std::move(url), {}, {}}); }
  Task<Result<HttpResponse>> put_json(std::string url, std::string body) {
    return send({"PUT", std::move(url), std::move(body), {}});
  }
  Task<Result<HttpResponse>> post_json(std::string url, std::string body) {
    return send({"POST", std::move(url), std::move(body), {}});
  }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The address without its query and fragment: error texts and logs never show the query.
std::string url_without_query(std::string_view url);

// "404 Not Found": the code and its standard reason phrase.
std::string status_text(int code);

inline constexpr const char* kDecodeError = "error decoding response body";

}  // namespace farwick
