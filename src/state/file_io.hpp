#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace farwick {

// Whole file as bytes; nothing when it cannot be opened or read (a folder in its place included).
std::optional<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` atomically: the bytes go to a new temporary file in the same folder (created
// with `mode` from its first byte), are flushed to disk, and the file is renamed over `path`.
// A reader or a crash sees the old content or the new, never a mix; two writers never interleave.
bool replace_file_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

}  // namespace farwick
