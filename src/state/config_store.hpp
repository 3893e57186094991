// config.json: the settings in force across runs.
#pragma once

#include "state/app_config.hpp"

namespace farwick {

// Writes the record in its written form; every failure is ignored.
void save_config_to_disk(const AppConfig& config);

// The built-in defaults: the home folder as working folder, no CLI path, build-time Firebase values.
AppConfig default_config();

// Start-up: the file's four values when it is valid, else the defaults; an empty claude_path is
// then filled from the candidate list (and written back) when a candidate exists.
AppConfig resolve_settings();

}  // namespace farwick
