// The one HTTP(S) client of the program: libcurl's multi interface driven by the Asio runtime,
// so no runtime thread ever waits on the network. TLS verifies certificates and host names
// against the system's trust store. One client keeps its connections open between requests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async.hpp"
#include "platform/result.hpp"

namespace farwick {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> json_body;  // sent with Content-Type: body_type
  std::vector<std::string> headers;      // extra "Name: value" lines
  std::string body_type = "application/json";  // e.g. application/octet-stream for an encrypted push
};

struct HttpResponse {
  int status = 0;
  std::string body;
  // Set when the status arrived but the body could not be read to its end.
  std::optional<std::string> body_error;
  std::vector<std::pair<std::string, std::string>> headers;  // names lowercased, in arrival order, of the final response

  std::optional<std::string> header(std::string_view lowercase_name) const;  // first value, trimmed
};

struct HttpLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds total{std::chrono::seconds(30)};  // the whole exchange
  std::size_t max_body = std::size_t{256} << 20;
  bool follow_redirects = false;
};

struct StreamLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  // No byte at all (keep-alives count) for this long ends the stream: Transport, "... silent for N s".
  std::chrono::milliseconds idle{std::chrono::seconds(90)};
  // 301/302/307/308 with a Location are followed only to https, or to http on a loopback host
  // (127.0.0.0/8, ::1, localhost).
  int max_redirects = 5;
};

struct StreamHandlers {
  // Once, when the final (non-redirect) status and headers are known; head.body is empty.
  // Return false to end the transfer at once (e.g. the status is not 200).
  std::function<bool(const HttpResponse& head)> on_head;
  // For each piece of the body as it arrives, split anywhere. Return false to end the transfer.
  std::function<bool(std::string_view bytes)> on_bytes;
};

// How a stream ended without failing: the server ended the body, or a handler returned false.
enum class StreamEnd { Ended, StoppedByHandler };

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

  // A long-lived request whose body is handed over piece by piece, e.g. an event stream. No total
  // time limit. Handlers run on the client's executor, one at a time, never after this completed;
  // they must not await. Fails with kind Transport (refused, cut mid-body, silent past
  // limits.idle, too many or refused redirects; the text says which and never shows a query),
  // or Cancelled through the awaiting coroutine's cancellation, which drops the transfer at once.
  // Other requests of the same client go on meanwhile. Texts: "error sending request for url (U)"
  // when no head arrived, "stream from url (U) cut mid-body (...)" when chunks or a length were
  // left unfinished, "stream from url (U) silent for 90 s", "stream from url (U) redirected ...".
  Task<Result<StreamEnd>> stream(HttpRequest request, StreamHandlers handlers, StreamLimits limits = {});

  Task<Result<HttpResponse>> get(std::string url) { return send({"GET", std::move(url), {}, {}}); }
  Task<Result<HttpResponse>> put_json(std::string url, std::string body) {
    return send({"PUT", std::move(url), std::move(body), {}});
  }
  Task<Result<HttpResponse>> post_json(std::string url, std::string body) {
    return send({"POST", std::move(url), std::move(body), {}});
  }
  Task<Result<HttpResponse>> patch_json(std::string url, std::string body) {
    return send({"PATCH", std::move(url), std::move(body), {}});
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
