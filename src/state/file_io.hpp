// Reading and replacing the program's small files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace farwick {

// The settings files are a few hundred bytes; anything bigger is not one of ours, and reading it
// whole would cost time and memory at every start.
inline constexpr std::size_t kMaxSmallFileSize = std::size_t{1} << 20;

// Whole file as bytes. Io ("Could not read PATH: reason") when it cannot be opened or read, or
// is not a regular file (a folder in its place included); Invalid ("larger than 1 MiB") when it
// holds more than kMaxSmallFileSize bytes, found without reading more than one byte past it.
Result<std::string> read_small_file(const std::filesystem::path& path);

// read_small_file's bytes, or nothing on any error.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` atomically: the bytes go to a new temporary file in the same folder (created
// with `mode` narrowed by the umask, from its first byte), are flushed to disk, and the file is
// renamed over `path`. A reader or a crash sees the old content or the new, never a mix; two
// writers never interleave. Io ("Could not save PATH: reason") on failure.
Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// As replace_file_atomically, after creating the missing folders on the way to `path` owner-only
// (0700); folders that exist already keep their modes.
Result<void> save_small_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// Moves an invalid settings file aside as FILE.invalid (replacing an older one), so a hand edit is
// never lost, and logs one "[tag] FILE is invalid (why); kept it as … and <then>" line. False when
// it could not be moved (the line then ends "and could not be kept aside (reason)<unmoved>"): the
// file must not be written over either.
bool keep_invalid_file(const std::filesystem::path& file, std::string_view tag, const std::string& why,
                       std::string_view then, std::string_view unmoved);

}  // namespace farwick
