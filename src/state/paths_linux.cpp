/*
 * Picks the settings folder from the environment, passing over an empty or relative
 * XDG_CONFIG_HOME in favour of the home folder.
 */
#include <cstdlib>

#include "state/paths.hpp"

namespace farwick {

// The XDG base directory convention.
std::optional<std::filesystem::path> settings_folder() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') {
    return std::filesystem::path(x) / "farwick";
  }
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".config" / "farwick";
}

}  // namespace farwick
