// What the program does with an account: sign in, sign up, sign out, restore the saved sign-in.
#pragma once

#include <string>

#include "platform/async.hpp"
#include "platform/result.hpp"
#include "state/app_state.hpp"

namespace farwick {

struct RestoredSession {
  std::string email;
  std::string uid;
};

// Records a sign-in in AppState (one field at a time) and in session.json; a failed write is
// logged and the sign-in holds for this run.
Task<> save_auth_state(AppState& state, std::string id_token, std::string uid, std::string email,
                       std::string refresh_token);

// The uid on success; the identity service's own message otherwise.
Task<Result<std::string>> login(SharedState state, std::string email, std::string password);
Task<Result<std::string>> register_account(SharedState state, std::string email, std::string password);

// Clears the sign-in and switches the daemon off in any case; then removes session.json, and
// answers Io when it could not (the next --autostart would sign the user back in).
Task<Result<void>> logout(SharedState state);

// "No saved session", or the refresh's error text.
Task<Result<RestoredSession>> restore_session(SharedState state);

// Start-up with --autostart: restores the saved sign-in and switches the daemon on.
// Runs on a private runtime of its own and returns when it has finished; never fails.
void autostart_restore(SharedState state);

}  // namespace farwick
