// farwick-remote's commands; each prints its outcome and gives the exit code (exit_codes.hpp).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/async.hpp"
#include "remote/remote_branch.hpp"
#include "remote/heartbeat_view.hpp"
#include "remote/remote_settings.hpp"

namespace farwick::remote {

struct SendRequest {
  std::optional<std::string> conversation;  // nothing: start a new one
  std::string prompt;
  std::chrono::seconds timeout;
  std::optional<std::string> project = std::nullopt;  // a new conversation's project: a name or id
};

Task<int> run_login(RemoteSettings settings);
int run_logout(const RemoteSettings& settings);
Task<int> run_conversations(RemoteBranch& db);
Task<int> run_send(RemoteBranch& db, SendRequest request);
Task<int> run_heartbeat(RemoteBranch& db);
Task<int> run_cancel(RemoteBranch& db, std::string conversation);

// Sets `cancel: true` on one message (that child only; the other fields are left as they are).
Task<Result<DbReply>> write_cancel(RemoteBranch& db, const std::string& conversation, const std::string& message);

// Looks a conversation key up: kOk when it exists, else the exit code after saying why.
Task<int> check_conversation(RemoteBranch& db, const std::string& key);

// The last heartbeat, or nothing when there is none or it could not be read.
Task<std::optional<HeartbeatView>> fetch_heartbeat(RemoteBranch& db);

}  // namespace farwick::remote
