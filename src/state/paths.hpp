// Where the program's files live.
#pragma once

#include <filesystem>
#include <optional>

namespace farwick {

// HOME when set and not empty, else the user database's entry for this account.
std::optional<std::filesystem::path> home_folder();

// The folder `farwick` in the per-user application-support folder:
// macOS ~/Library/Application Support/farwick; elsewhere $XDG_CONFIG_HOME/farwick when that
// variable is an absolute path, else ~/.config/farwick. Nothing when no home folder is known.
std::optional<std::filesystem::path> settings_folder();

// A path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace farwick
