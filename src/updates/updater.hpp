// Release check and background install of a newer signed release.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async.hpp"
#include "platform/result.hpp"

namespace farwick {

// Installed only by the Debian package: the paths of the executables the package manager owns.
inline constexpr const char* kPackageMarker = "/usr/share/farwick/installed-from-package";

struct UpdateSettings {
  std::vector<std::string> endpoints;  // may hold {{current_version}}, {{target}}, {{arch}}, {{bundle_type}}
  std::string pubkey_base64;           // base64 of a minisign public key file
  std::string current_version;
  std::string target;       // "linux" / "darwin"
  std::string arch;         // "x86_64" / "aarch64"
  std::string bundle_type;  // how this installation was packaged: "tar" for a plain executable
  std::filesystem::path install_path;  // the installed program (file or bundle folder) to replace
  std::size_t max_package_size = std::size_t{512} << 20;  // a larger download is refused
  bool install = true;  // false ("autoUpdate": false in relay.json): a newer release is only reported
  std::filesystem::path package_marker = kPackageMarker;  // see installed_by_package
  std::function<void(std::string_view)> log;  // where "[updater] …" lines go; log_line when empty
};

// From the build-time settings and the running executable.
UpdateSettings default_update_settings();

// The check: nothing when there is no newer release; when there is, the text the front ends show
// after "Update available: v" (the new version), after logging "[updater] Update available: v…" and
// starting the install as a task on `ex`. A program the package manager owns is never replaced:
// the text then says so ("0.2.0 (install it with your package manager)") and nothing is installed;
// the same when `install` is off. Each call that finds an update starts its own install: a program
// that checks more than once goes through UpdateService (update_service.hpp), which installs once.
Task<Result<std::optional<std::string>>> check_for_updates(UpdateSettings settings, Executor ex);

}  // namespace farwick
