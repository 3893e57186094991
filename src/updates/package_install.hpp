// Puts an unpacked release in place of the installed program.
//
// Package layout: a gzip-compressed tar whose top level holds an entry with the installed
// program's own file name ("farwick", or "./farwick"). For a plain executable install that entry is
// the new executable; for a bundle install (the installed program is a folder) it is the new
// folder. Other top-level entries are ignored.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace farwick {

// Unpacks into a new temporary folder beside `install_path` (same file system), then renames the
// new program over the installed one in one step. On any failure the installed program is left as
// it was and the temporary folder is removed. A new executable gets the installed one's mode bits.
Result<bool> install_package(std::string_view package, const std::filesystem::path& install_path);

}  // namespace farwick
