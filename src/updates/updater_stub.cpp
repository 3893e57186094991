#include "updates/updater.hpp"

#include "build_settings.hpp"

namespace farwick {

UpdateSettings default_update_settings() {
  return UpdateSettings{{build::update_endpoint}, build::update_pubkey, build::version, "linux", "x86_64", "", {}};
}

Task<Result<std::optional<std::string>>> check_for_updates(UpdateSettings, Executor) {
  co_return Error{"updates are not available in this build"};
}

}  // namespace farwick
