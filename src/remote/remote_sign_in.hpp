// farwick-remote's sign-in: the kept session when it still works, else e-mail and password.
#pragma once

#include <optional>
#include <string>

#include "platform/async.hpp"
#include "platform/result.hpp"
#include "remote/remote_settings.hpp"

namespace farwick::remote {

struct SignedIn {
  std::string email;
  std::string uid;
  std::string id_token;
  std::string refresh_token;
};

struct Credentials {
  std::string email;
  std::string password;
};

// FARWICK_REMOTE_EMAIL and FARWICK_REMOTE_PASSWORD, both set and not empty.
std::optional<Credentials> credentials_from_env();

// Asks on the terminal; nothing when stdin is not a terminal or the input ends.
std::optional<Credentials> credentials_from_terminal();

// Signs in with the password and keeps the session in remote-session.json.
Task<Result<SignedIn>> sign_in_and_keep(const RemoteSettings& settings, Credentials credentials);

// The kept session, renewed, when it belongs to the same account as the credentials in the
// environment (or there are none); otherwise, or when it is refused, a password sign-in with
// the environment's credentials or the terminal's answers.
Task<Result<SignedIn>> sign_in_for_command(const RemoteSettings& settings);

// Renews the ID token (and keeps the new refresh token); the service's error text on failure.
Task<Result<SignedIn>> renew(const RemoteSettings& settings, SignedIn who);

}  // namespace farwick::remote
