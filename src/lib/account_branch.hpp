// The signed-in account's branch for a command that runs beside the relay (a terminal command, or
// the control page's commands in the tray): one more client of the same sign-in, never a second
// relay. It uses the sign-in held in AppState when there is one, else the saved session
// (session.json), whose refresh token is exchanged for an ID token without rewriting the file.
#pragma once

#include <memory>

#include "platform/async.hpp"
#include "platform/branch_client.hpp"
#include "platform/http_client.hpp"
#include "platform/result.hpp"
#include "state/app_state.hpp"

namespace farwick {

class AccountBranch {
 public:
  AccountBranch(Executor ex, SharedState state, BranchAccount account, std::string api_key);
  AccountBranch(const AccountBranch&) = delete;
  AccountBranch& operator=(const AccountBranch&) = delete;

  BranchClient& branch() { return branch_; }
  const std::string& uid() const { return branch_.account().uid; }

 private:
  SharedState state_;  // renewals store the new token here
  HttpClient http_;
  BranchClient branch_;
};

// Refused ("Not signed in: …") when there is neither a sign-in nor a saved session; the identity
// service's text when the saved session is refused. Its requests run on `ex`, which must outlive it.
Task<Result<std::unique_ptr<AccountBranch>>> open_account_branch(SharedState state, Executor ex);

}  // namespace farwick
