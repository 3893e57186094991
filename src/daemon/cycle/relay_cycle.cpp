#include "daemon/cycle/relay_cycle.hpp"

#include "daemon/cycle/computer_identity.hpp"
#include "daemon/cycle/token_renewal.hpp"
#include "platform/log.hpp"

namespace farwick {
namespace {

Task<Result<std::string>> renew_for(Cycle& c, std::string refused) {
  auto renewed = co_await renewal_for(c.state, c.config.firebase_api_key)(std::move(refused));
  if (renewed) c.token = renewed.value();
  co_return renewed;
}

}  // namespace

Task<std::optional<Cycle>> begin_cycle(AppState& state, std::shared_ptr<RelayKeys> keys) {
  if (!co_await state.daemon_running.get()) co_return std::nullopt;
  auto id_token = co_await state.id_token.get();
  auto uid = co_await state.uid.get();
  if (!id_token || !uid) co_return std::nullopt;
  auto me = this_computer();
  if (!me) {
    log_line("[daemon] No prompt can be claimed without this computer's id: " + me.error());
    co_return std::nullopt;
  }
  AppConfig config = co_await state.config.get();
  std::optional<Cycle> cycle;
  cycle.emplace(Cycle{state, std::move(config), std::move(*uid), std::move(*id_token), me->id, me->host, std::move(keys)});
  co_return cycle;
}

BranchClient branch_of(HttpClient& http, Cycle& c) {
  // Each client starts from the cycle's token: one that another client renewed meanwhile.
  return BranchClient(http, BranchAccount{c.config.firebase_db_url, c.uid, c.token},
                      [&c](std::string refused) { return renew_for(c, std::move(refused)); });
}

}  // namespace farwick
