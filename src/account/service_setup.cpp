#include "account/service_setup.hpp"

#include "state/config_store.hpp"
#include "state/session_store.hpp"

namespace farwick {

Task<Result<SetupOutcome>> set_up_service(SharedState state, ServiceSettings wanted) {
  auto settings = normalize_service_settings(wanted);
  if (!settings) co_return settings.failure();
  SetupOutcome out;
  out.settings = std::move(settings).value();
  // Someone is signed in here, or was: the owner's account exists.
  const bool owner_signed_up = (co_await state->uid.get()).has_value() || load_session_from_disk().has_value();
  out.check = co_await check_project(out.settings, owner_signed_up);
  if (!out.check.passed()) co_return out;
  auto config = co_await state->config.lock();
  AppConfig next = *config;
  next.firebase_api_key = out.settings.api_key;
  next.firebase_db_url = out.settings.db_url;
  next.webapp_url = out.settings.webapp_url;
  // Written while the lock is held, as save_config does, so readers see the file's values. The
  // key is no secret of the account, but the file is the user's alone.
  auto written = save_config_to_disk(next, 0600);
  if (!written) {
    out.save_error = written.error();
    co_return out;
  }
  *config = std::move(next);
  out.saved = true;
  co_return out;
}

}  // namespace farwick
