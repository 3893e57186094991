#include "account/account_commands.hpp"

#include "account/identity_client.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "state/session_store.hpp"

namespace farwick {

Task<> save_auth_state(AppState& state, std::string id_token, std::string uid, std::string email,
                       std::string refresh_token) {
  co_await state.id_token.set(id_token);
  co_await state.uid.set(uid);
  co_await state.email.set(email);
  co_await state.refresh_token.set(refresh_token);
  auto saved = save_session_to_disk(SavedSession{std::move(email), std::move(uid), std::move(refresh_token)});
  if (!saved) log_line("[auth] " + saved.error() + "; the sign-in holds for this run only");
}

namespace {

using Exchange = Task<Result<AuthResponse>> (*)(std::string, std::string, std::string);

Task<Result<std::string>> password_command(SharedState state, Exchange exchange, std::string email,
                                           std::string password) {
  const std::string api_key = (co_await state->config.get()).firebase_api_key;
  auto reply = co_await exchange(api_key, email, std::exchange(password, std::string()));
  if (!reply) co_return Error{reply.error()};
  co_await save_auth_state(*state, reply->id_token, reply->local_id, std::move(email), reply->refresh_token);
  co_return reply->local_id;
}

}  // namespace

Task<Result<std::string>> login(SharedState state, std::string email, std::string password) {
  return password_command(std::move(state), &sign_in_with_password, std::move(email), std::move(password));
}

Task<Result<std::string>> register_account(SharedState state, std::string email, std::string password) {
  return password_command(std::move(state), &sign_up, std::move(email), std::move(password));
}

Task<Result<void>> logout(SharedState state) {
  co_await state->id_token.set(std::nullopt);
  co_await state->uid.set(std::nullopt);
  co_await state->email.set(std::nullopt);
  co_await state->refresh_token.set(std::nullopt);
  co_await state->daemon_running.set(false);
  co_return delete_session_from_disk();
}

Task<Result<RestoredSession>> restore_session(SharedState state) {
  auto saved = load_session_from_disk();
  if (!saved) co_return Error{"No saved session"};
  Result<RefreshResponse> reply = Error{""};
  {
    // Held for the whole exchange: readers of the settings wait for it.
    auto config = co_await state->config.lock();
    reply = co_await refresh_auth_token(config->firebase_api_key, saved->refresh_token);
  }
  if (!reply) co_return Error{reply.error()};
  co_await save_auth_state(*state, reply->id_token, reply->user_id, saved->email, reply->refresh_token);
  log_line("[auth] Session restored for " + saved->email);
  co_return RestoredSession{saved->email, reply->user_id};
}

void autostart_restore(SharedState state) {
  auto saved = load_session_from_disk();
  if (!saved) {
    log_line("[autostart] No saved session found");
    return;
  }
  run_blocking([&]() -> Task<> {
    const std::string api_key = (co_await state->config.get()).firebase_api_key;
    auto reply = co_await refresh_auth_token(api_key, saved->refresh_token);
    if (!reply) {
      log_line("[autostart] Failed to restore session: " + reply.error());
      co_return;
    }
    co_await save_auth_state(*state, reply->id_token, reply->user_id, saved->email, reply->refresh_token);
    co_await state->daemon_running.set(true);
    log_line("[autostart] Session restored for " + saved->email + ", daemon started");
  });
}

}  // namespace farwick
