#include <unistd.h>

#include <cstdlib>
#include <string>

#include "state/runtime_folder.hpp"

namespace farwick {

// The XDG base directory convention; without a session's runtime folder (a service started
// outside a login), a folder of our own in /tmp, which ensure_private_folder checks.
std::filesystem::path runtime_folder_place() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && x[0] == '/') {
    return std::filesystem::path(x) / "farwick";
  }
  return std::filesystem::path("/tmp") / ("farwick-" + std::to_string(::geteuid()));
}

}  // namespace farwick
