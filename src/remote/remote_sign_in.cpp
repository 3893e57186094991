/*
 * Obtains a signed-in session either by renewing the kept one or with an e-mail and password. Both
 * routes end by writing the session back to disk, so the next command starts from the latest
 * refresh token.
 */
#include "remote/remote_sign_in.hpp"

#include <cstdlib>

#include "account/identity_client.hpp"
#include "remote/remote_session_file.hpp"
#include "remote/terminal_prompt.hpp"

namespace farwick::remote {
namespace {

// The result of saving is ignored: the session still serves the current command when the file
// cannot be written.
void keep(const RemoteSettings& settings, const SignedIn& who) {
  (void)save_remote_session(settings.folder, SavedSession{who.email, who.uid, who.refresh_token});
}

}  // namespace

std::optional<Credentials> credentials_from_env() {
  const char* email = std::getenv("FARWICK_REMOTE_EMAIL");
  const char* password = std::getenv("FARWICK_REMOTE_PASSWORD");
  if (!email || !*email || !password || !*password) return std::nullopt;
  return Credentials{email, password};
}

std::optional<Credentials> credentials_from_terminal() {
  if (!stdin_is_terminal()) return std::nullopt;
  auto email = ask_line("Email: ", true);
  if (!email || email->empty()) return std::nullopt;
  auto password = ask_line("Password: ", false);
  // Only ended input stops here; an empty password is passed on, unlike an empty e-mail.
  if (!password) return std::nullopt;
  return Credentials{*email, *password};
}

Task<Result<SignedIn>> sign_in_and_keep(const RemoteSettings& settings, Credentials credentials) {
  // The exchange leaves this copy of the password empty once the call has its argument, while the
  // e-mail stays for the error text and the session.
  auto reply = co_await sign_in_with_password(settings.api_key, credentials.email,
                                              std::exchange(credentials.password, std::string()));
  if (!reply) co_return Error{"sign-in as " + credentials.email + " failed: " + reply.error()};
  SignedIn who{credentials.email, reply->local_id, reply->id_token, reply->refresh_token};
  keep(settings, who);
  co_return who;
}

Task<Result<SignedIn>> renew(const RemoteSettings& settings, SignedIn who) {
  auto reply = co_await refresh_auth_token(settings.api_key, who.refresh_token);
  if (!reply) co_return reply.failure();
  who.id_token = reply->id_token;
  // The refresh token is replaced together with the ID token, and both must come from the same
  // reply before the session is kept.
  who.refresh_token = reply->refresh_token;
  who.uid = reply->user_id;
  keep(settings, who);
  co_return who;
}

Task<Result<SignedIn>> sign_in_for_command(const RemoteSettings& settings) {
  auto from_env = credentials_from_env();
  std::string refused;
  // With kept account A and the environment naming B, the kept session is skipped and B signs in
  // by password, replacing A's file if that succeeds.
  if (auto kept = load_remote_session(settings.folder); kept && (!from_env || from_env->email == kept->email)) {
    // The ID token starts empty because renewal needs only the refresh token.
    SignedIn from_kept{kept->email, kept->uid, std::string(), kept->refresh_token};
    auto renewed = co_await renew(settings, std::move(from_kept));
    if (renewed) co_return renewed;
    // Only a refusal is worth a password sign-in; a service out of reach would refuse that too.
    if (renewed.kind() != ErrorKind::Refused) {
      co_return Error{"cannot renew the kept session: " + renewed.error()};
    }
    refused = "the kept session for " + kept->email + " was refused (" + renewed.error() + ")";
  }
  // Credentials from the environment win, so the terminal is asked only when they are incomplete.
  auto credentials = from_env ? from_env : credentials_from_terminal();
  if (!credentials) {
    co_return Error{(refused.empty() ? std::string("not signed in") : refused) +
                    ": run `farwick-remote login`, or set FARWICK_REMOTE_EMAIL and FARWICK_REMOTE_PASSWORD"};
  }
  co_return co_await sign_in_and_keep(settings, std::move(*credentials));
}

}  // namespace farwick::remote
