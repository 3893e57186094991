// Puts several staged files in place together, undoing the steps already taken when one fails.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/result.hpp"

namespace farwick {

struct StagedFile {
  std::filesystem::path fresh;   // the new file, on the same file system as `target`
  std::filesystem::path target;  // the file it replaces, or where it goes when there is none yet
};

// Replaces each target in order, each in one step (the replaced file ends up at `fresh`). When a
// step fails, the steps before it are undone in reverse order, so every target is left as it was.
// Callers stage and check everything first: what remains here are renames within one folder.
Result<bool> replace_file_set(const std::vector<StagedFile>& files);

}  // namespace farwick
