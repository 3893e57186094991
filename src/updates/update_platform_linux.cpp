/*
 * Gives the platform word for Linux and finds the running program by reading the /proc/self/exe
 * link.
 */
#include <system_error>

#include "updates/update_platform.hpp"

namespace farwick::update_platform {

std::string target() { return "linux"; }

std::filesystem::path running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path{} : path;
}

}  // namespace farwick::update_platform
