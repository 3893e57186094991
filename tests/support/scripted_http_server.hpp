// A small HTTP/1.1 server on 127.0.0.1 for client tests: each request is answered by a handler
// the test supplies, which can also stall, cut the connection or send a broken body.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace farwick::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;
};

struct ScriptedReply {
  ScriptedReply(int s = 200, std::string b = {}, std::string type = "application/json")
      : status(s), body(std::move(b)), content_type(std::move(type)) {}
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool hang = false;        // never answer (until the server stops)
  bool cut_body = false;    // send the head and half the body, then close
  bool close_at_once = false;  // close the connection without answering
};

class ScriptedHttpServer {
 public:
  using Handler = std::function<ScriptedReply(const ReceivedRequest&)>;

  explicit ScriptedHttpServer(Handler handler);
  ~ScriptedHttpServer();

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<ReceivedRequest> requests() const;
  int connections() const { return connections_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> connections_{0};
};

// A server on 127.0.0.1 that answers each request with bytes the test writes out itself, with
// pauses between them: for interim responses, odd headers, chunked bodies cut short, streams
// that go silent. One request per connection.
struct ByteStep {
  std::string bytes;
  std::chrono::milliseconds pause_after{0};
};

struct ByteScript {
  std::vector<ByteStep> steps;
  bool hold_open = false;  // after the steps, keep the connection open (until the client or server closes)
};

// The head of a chunked 200 reply, and one chunk in its framing.
std::string chunked_head(const std::string& content_type = "text/event-stream");
std::string chunk(const std::string& bytes);
inline constexpr const char* kLastChunk = "0\r\n\r\n";

class ByteScriptServer {
 public:
  using Handler = std::function<ByteScript(const ReceivedRequest&)>;

  explicit ByteScriptServer(Handler handler);
  ~ByteScriptServer();

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<ReceivedRequest> requests() const;
  int closed_by_client() const { return closed_by_client_; }  // connections the client closed

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> closed_by_client_{0};
};

// A port on 127.0.0.1 with nothing listening on it.
int closed_loopback_port();

}  // namespace farwick::testing
