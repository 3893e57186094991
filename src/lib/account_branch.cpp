#include "lib/account_branch.hpp"

#include "account/identity_client.hpp"
#include "daemon/cycle/token_renewal.hpp"
#include "state/session_store.hpp"

namespace farwick {

AccountBranch::AccountBranch(Executor ex, SharedState state, BranchAccount account, std::string api_key)
    : state_(std::move(state)), http_(std::move(ex)), branch_(http_, std::move(account), renewal_for(*state_, std::move(api_key))) {}

Task<Result<std::unique_ptr<AccountBranch>>> open_account_branch(SharedState state, Executor ex) {
  const AppConfig config = co_await state->config.get();
  auto id_token = co_await state->id_token.get();
  auto uid = co_await state->uid.get();
  if (!id_token || !uid) {
    auto saved = load_session_from_disk();
    if (!saved) co_return Error{"Not signed in: run `farwick login` first.", ErrorKind::Refused};
    auto reply = co_await refresh_auth_token(config.firebase_api_key, saved->refresh_token);
    if (!reply) {
      std::string text("Could not sign in with the saved session: ");
      text.append(reply.error());
      co_return Error{std::move(text), reply.kind()};
    }
    // A state of its own: signing this command in signs nothing else in, and the relay beside it
    // keeps session.json as it is.
    state = std::make_shared<AppState>(config);
    co_await state->email.set(saved->email);
    co_await state->refresh_token.set(reply->refresh_token);
    co_await state->uid.set(reply->user_id);
    co_await state->id_token.set(reply->id_token);
    id_token = reply->id_token;
    uid = reply->user_id;
  }
  BranchAccount account{config.firebase_db_url, std::move(*uid), std::move(*id_token)};
  co_return std::make_unique<AccountBranch>(ex, state, std::move(account), config.firebase_api_key);
}

}  // namespace farwick
