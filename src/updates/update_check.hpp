// One look at the update endpoint, and what a newer release means for this installation.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/async.hpp"
#include "platform/result.hpp"
#include "updates/release_manifest.hpp"
#include "updates/updater.hpp"

namespace farwick {

// A newer release, as one check found it.
struct FoundUpdate {
  std::string version;  // without a leading "v"
  std::string news;     // what front ends show after "Update available: v"
  // What to install; none when the package manager owns the program or installing is switched off.
  std::optional<ReleasePackage> package;
};

// Fetches the manifest and compares its version with the running one; logs "[updater] Update
// available: v{news}" when it is newer. Starts no install.
Task<Result<std::optional<FoundUpdate>>> find_update(const UpdateSettings& settings);

// Starts the install of `package` as a task on `ex`; `done` (when given) learns whether the release
// was put in place.
void start_install(Executor ex, ReleasePackage package, const UpdateSettings& settings,
                   std::function<void(bool installed)> done = {});

}  // namespace farwick
