#include <unistd.h>

#include <string>

#include "state/runtime_folder.hpp"

namespace farwick {

// The per-user temporary folder the system keeps for this account (owner-only already).
std::filesystem::path runtime_folder_place() {
  char buffer[1024];
  const size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
  if (n > 0 && n <= sizeof buffer && buffer[0] == '/') return std::filesystem::path(buffer) / "farwick";
  return std::filesystem::path("/tmp") / ("farwick-" + std::to_string(::geteuid()));
}

}  // namespace farwick
