// config.json: the settings in force across runs.
#pragma once

#include "platform/result.hpp"
#include "state/app_config.hpp"

namespace farwick {

// Writes the record in its written form with `mode` narrowed by the umask and by the mode of the
// file it replaces, so a file made owner-only stays so; a missing settings folder is created
// owner-only. Io ("Could not save PATH: reason") on failure.
Result<void> save_config_to_disk(const AppConfig& config, unsigned mode = 0644);

// config.json's record when the file is there and valid; nothing else (no defaults, no search,
// no file moved or written): for a start-up that waits until the settings appear.
std::optional<AppConfig> load_config_from_disk();

// The built-in defaults: the home folder as working folder, no CLI path, build-time Firebase values.
AppConfig default_config();

// Start-up: the file's four values when it is valid, else the defaults. An invalid file is kept
// as config.json.invalid (replacing an older one) and logged, so a hand edit is never lost. An
// empty claude_path is then filled from the candidate list (and written back) when a candidate
// exists; a saved path is kept whether or not it still exists.
AppConfig resolve_settings();

}  // namespace farwick
