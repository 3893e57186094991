// Requests to the signed-in user's branch /sessions/{uid} of the database. A 401 gets one token
// renewal and one retry, since ID tokens live an hour and the kept session outlives them.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async.hpp"
#include "platform/http_client.hpp"
#include "platform/result.hpp"
#include "remote/remote_settings.hpp"
#include "remote/remote_sign_in.hpp"

namespace farwick::remote {

struct DbReply {
  int status = 0;
  nlohmann::json body;     // null when the body is not JSON
  std::string error_text;  // the service's {"error": …} text, or the renewal's failure after a 401
  bool ok() const { return status >= 200 && status <= 299; }
};

class BranchClient {
 public:
  BranchClient(Executor ex, RemoteSettings settings, SignedIn who);

  // `segments` lead from the branch to the node (each percent-encoded); `query` adds
  // parameters ("shallow=true"). Fails only when no answer arrived. Callers pass a named
  // vector: g++ 12 rejects a braced list of literals inside a co_await expression.
  Task<Result<DbReply>> call(std::string method, std::vector<std::string> segments,
                             std::optional<std::string> json_body = std::nullopt, std::string query = {});

  // Follows the node as an event stream (`Accept: text/event-stream`) with the session's token
  // as it is; ends as HttpClient::stream does (a refused token shows as the head's 401).
  Task<Result<StreamEnd>> stream(std::vector<std::string> segments, StreamHandlers handlers, StreamLimits limits);

  const SignedIn& who() const { return who_; }
  const RemoteSettings& settings() const { return settings_; }

 private:
  std::string address(const std::vector<std::string>& segments, const std::string& query) const;

  HttpClient http_;
  RemoteSettings settings_;
  SignedIn who_;
};

// Prints why a request failed ("farwick-remote: <doing>: …") and gives the exit code for it.
int report_db_failure(std::string_view doing, const Result<DbReply>& reply, const BranchClient& db);

}  // namespace farwick::remote
