// farwick-remote's side of the signed-in user's branch: the core's branch client (one token
// renewal and one retry on a 401, since ID tokens live an hour and the kept session outlives
// them) with the replies read as JSON and the kept session renewed with the token.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async.hpp"
#include "platform/branch_client.hpp"
#include "platform/http_client.hpp"
#include "platform/result.hpp"
#include "remote/device_key.hpp"
#include "remote/remote_settings.hpp"
#include "remote/remote_sign_in.hpp"

namespace farwick::remote {

struct DbReply {
  int status = 0;
  nlohmann::json body;     // null when the body is not JSON
  std::string error_text;  // the service's {"error": …} text, or the renewal's failure after a 401
  bool ok() const { return status >= 200 && status <= 299; }
};

class RemoteBranch {
 public:
  // `key`: this device's copy of the account key, if any; its texts are the branch's texts.
  RemoteBranch(Executor ex, RemoteSettings settings, SignedIn who, DeviceKey key);
  RemoteBranch(const RemoteBranch&) = delete;
  RemoteBranch& operator=(const RemoteBranch&) = delete;

  // `path` leads from the branch to the node; `query` adds parameters ("shallow=true"). Fails
  // only when no answer arrived.
  Task<Result<DbReply>> call(std::string method, DbPath path, std::optional<std::string> json_body = std::nullopt,
                             std::string query = {});

  // Follows the node as an event stream with the session's token as it is; ends as
  // HttpClient::stream does (a refused token shows as the head's 401).
  Task<Result<StreamEnd>> stream(DbPath path, StreamHandlers handlers, StreamLimits limits);

  const SignedIn& who() const { return who_; }
  // The core's client of the same branch and session, for the core's own routines (pairing).
  BranchClient& branch() { return branch_; }
  const RemoteSettings& settings() const { return settings_; }
  const DeviceKey& device_key() const { return key_; }
  // Where every text read from or written to the branch is opened or sealed.
  const BranchTexts& texts() const { return key_.texts; }

 private:
  Task<Result<std::string>> renew(std::string refused);

  HttpClient http_;
  RemoteSettings settings_;
  SignedIn who_;
  DeviceKey key_;
  std::optional<std::string> renewal_failure_;  // the last renewal's, for the 401 it leaves
  BranchClient branch_;
};

// Prints why a request failed ("farwick-remote: <doing>: …") and gives the exit code for it.
int report_db_failure(std::string_view doing, const Result<DbReply>& reply, const RemoteBranch& db);

}  // namespace farwick::remote
