// The background half of an update: download, signature check, install.
#pragma once

#include "platform/async.hpp"
#include "platform/result.hpp"
#include "updates/release_manifest.hpp"
#include "updates/updater.hpp"

namespace farwick {

// Fetches the package, checks its minisign signature against the settings' key, then installs it.
// Nothing on disk is touched before the signature has been found good.
Task<Result<bool>> download_and_install(ReleasePackage package, UpdateSettings settings);

// Runs download_and_install and logs how it ended: "[updater] Update installed, restart to apply"
// or "[updater] Install error: …". True when the release was put in place.
Task<bool> install_update(ReleasePackage package, UpdateSettings settings);

// The settings' log sink, or log_line when it has none.
void update_log(const UpdateSettings& settings, std::string_view line);

}  // namespace farwick
