// config.json: the settings in force across runs.
#pragma once

#include "platform/result.hpp"
#include "state/app_config.hpp"

namespace farwick {

// Writes the record in its written form, never wider than 0644 narrowed by the umask; a missing
// settings folder is created owner-only. Io ("Could not save PATH: reason") on failure.
Result<void> save_config_to_disk(const AppConfig& config);

// The built-in defaults: the home folder as working folder, no CLI path, build-time Firebase values.
AppConfig default_config();

// Start-up: the file's four values when it is valid, else the defaults. An invalid file is kept
// as config.json.invalid (replacing an older one) and logged, so a hand edit is never lost. An
// empty claude_path is then filled from the candidate list (and written back) when a candidate
// exists; a saved path is kept whether or not it still exists.
AppConfig resolve_settings();

}  // namespace farwick
