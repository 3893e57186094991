// The one shared state object of the process; every field sits behind its own async mutex.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "state/app_config.hpp"
#include "state/async_mutex.hpp"

namespace farwick {

struct AppState {
  explicit AppState(AppConfig c) : config(std::move(c)) {}

  Guarded<std::optional<std::string>> id_token;
  Guarded<std::optional<std::string>> uid;
  Guarded<std::optional<std::string>> email;
  Guarded<std::optional<std::string>> refresh_token;
  Guarded<AppConfig> config;
  Guarded<bool> daemon_running{false};
  Guarded<bool> busy{false};
};

using SharedState = std::shared_ptr<AppState>;

}  // namespace farwick
