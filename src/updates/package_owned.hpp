// Whether the package manager owns the installed program, so self-update must leave it alone.
#pragma once

#include <filesystem>

namespace farwick {

// True when `marker` names `install_path` (one absolute path a line; links and hard links count
// as the same file). No marker means a plain install. A marker that exists but cannot be read
// also counts as owned: replacing a package's file on a guess would break the package.
bool installed_by_package(const std::filesystem::path& install_path, const std::filesystem::path& marker);

}  // namespace farwick
