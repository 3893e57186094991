#include "state/paths.hpp"

namespace farwick {

// The per-user Application Support folder, where macOS programs keep their settings.
std::optional<std::filesystem::path> settings_folder() {
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / "farwick";
}

}  // namespace farwick
