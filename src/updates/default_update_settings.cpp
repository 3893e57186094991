#include <system_error>

#include "build_settings.hpp"
#include "updates/updater.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace farwick {
namespace {

std::filesystem::path running_executable() {
  std::error_code ec;
#if defined(__APPLE__)
  char buffer[4096];
  std::uint32_t size = sizeof buffer;
  if (_NSGetExecutablePath(buffer, &size) != 0) return {};
  return std::filesystem::weakly_canonical(buffer, ec);
#else
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path{} : path;
#endif
}

}  // namespace

UpdateSettings default_update_settings() {
  UpdateSettings s;
  s.endpoints = {build::update_endpoint};
  s.pubkey_base64 = build::update_pubkey;
  s.current_version = build::version;
#if defined(__APPLE__)
  s.target = "darwin";
#else
  s.target = "linux";
#endif
#if defined(__aarch64__)
  s.arch = "aarch64";
#else
  s.arch = "x86_64";
#endif
  // A plain executable unpacked from a .tar.gz; the package's kind word in manifest keys.
  s.bundle_type = "tar";
  s.install_path = running_executable();
  return s;
}

}  // namespace farwick
