// Puts an unpacked release in place of the installed program.
//
// Package layout: a gzip-compressed tar whose top level holds an entry with the installed
// program's own file name ("farwick", or "./farwick"). For a plain executable install that entry is
// the new executable; for a bundle install (the installed program is a folder) it is the new
// folder. A plain-executable package may also carry the release's other programs
// (release_programs.hpp): they are put in place beside the installed one. Other top-level entries
// are ignored.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace farwick {

// Unpacks into a new temporary folder beside `install_path` (same file system), stages every
// program to install (mode bits of the file it replaces, else of the installed program; written to
// disk), then renames each over its old file, the launcher last. On any failure every program is
// left as it was (renames already done are undone) and the temporary folder is removed.
Result<bool> install_package(std::string_view package, const std::filesystem::path& install_path);

}  // namespace farwick
