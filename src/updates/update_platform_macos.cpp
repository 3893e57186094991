#include <mach-o/dyld.h>

#include <cstdint>
#include <system_error>

#include "updates/update_platform.hpp"

namespace farwick::update_platform {

std::string target() { return "darwin"; }

// _NSGetExecutablePath may give a path through symbolic links or with "..": resolved here.
std::filesystem::path running_executable() {
  char buffer[4096];
  std::uint32_t size = sizeof buffer;
  if (_NSGetExecutablePath(buffer, &size) != 0) return {};
  std::error_code ec;
  auto path = std::filesystem::weakly_canonical(buffer, ec);
  return ec ? std::filesystem::path{} : path;
}

}  // namespace farwick::update_platform
