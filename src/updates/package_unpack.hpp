// Safe unpacking of a release package: a gzip-compressed tar archive held in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace farwick {

// Unpacks into `folder` (an existing, empty folder without symlinks in its path). Refuses the whole
// archive, leaving whatever was written for the caller to remove, on: an absolute path or a ".."
// component; a symlink whose target is absolute or climbs above the folder; a hardlink whose target
// is absolute or has ".."; a device, fifo or socket; more than `max_unpacked` bytes of file data.
Result<bool> unpack_package(std::string_view archive, const std::filesystem::path& folder,
                            std::uint64_t max_unpacked = std::uint64_t{4} << 30);

}  // namespace farwick
