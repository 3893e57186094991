#include "build_settings.hpp"
#include "updates/update_platform.hpp"
#include "updates/updater.hpp"

namespace farwick {

UpdateSettings default_update_settings() {
  UpdateSettings s;
  s.endpoints = {build::update_endpoint};
  s.pubkey_base64 = build::update_pubkey;
  s.current_version = build::version;
  s.target = update_platform::target();
#if defined(__aarch64__)
  s.arch = "aarch64";
#else
  s.arch = "x86_64";
#endif
  // A plain executable unpacked from a .tar.gz; the package's kind word in manifest keys.
  s.bundle_type = "tar";
  s.install_path = update_platform::running_executable();
  return s;
}

}  // namespace farwick
