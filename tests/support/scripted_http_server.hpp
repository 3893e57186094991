// A small HTTP/1.1 server on 127.0.0.1 for client tests: each request is answered by a handler
// the test supplies, which can also stall, cut the connection or send a broken body.
#pragma once

#include <atomic>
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

// A port on 127.0.0.1 with nothing listening on it.
int closed_loopback_port();

}  // namespace farwick::testing
