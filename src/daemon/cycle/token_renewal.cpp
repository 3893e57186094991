#include "daemon/cycle/token_renewal.hpp"

#include "account/identity_client.hpp"
#include "platform/log.hpp"
#include "state/async_mutex.hpp"
#include "state/session_store.hpp"

namespace farwick {
namespace {

// One renewal at a time in the process: the relay and the heartbeat often meet the same expired
// token within a moment, and one exchange is enough for both.
AsyncMutex& renewal_lock() {
  static AsyncMutex lock;
  return lock;
}

}  // namespace

Task<Result<std::string>> renew_id_token(AppState& state, std::string api_key, std::string refused) {
  auto one_at_a_time = co_await renewal_lock().lock();
  const auto current = co_await state.id_token.get();
  if (!current) co_return Error{"signed out", ErrorKind::Refused};
  if (*current != refused) co_return *current;  // already renewed by the other loop
  const auto refresh = co_await state.refresh_token.get();
  if (!refresh) co_return Error{"no refresh token", ErrorKind::Refused};
  auto reply = co_await refresh_auth_token(std::move(api_key), *refresh);
  if (!reply) co_return reply.failure();
  // A sign-out or a new sign-in during the exchange wins: its tokens are not overwritten.
  if (co_await state.refresh_token.get() != refresh) co_return Error{"signed out meanwhile", ErrorKind::Refused};
  co_await state.id_token.set(reply->id_token);
  co_await state.refresh_token.set(reply->refresh_token);
  {
    auto email = co_await state.email.lock();
    // A session file that cannot be written costs only the next start its sign-in; the new
    // token holds for this run.
    if (*email) (void)save_session_to_disk(SavedSession{**email, reply->user_id, reply->refresh_token});
  }
  log_line("[daemon] Token refreshed");
  co_return reply->id_token;
}

RenewToken renewal_for(AppState& state, std::string api_key) {
  return [&state, api_key = std::move(api_key)](std::string refused) {
    return renew_id_token(state, api_key, std::move(refused));
  };
}

}  // namespace farwick
