// The per-user folder for what exists only while the program runs (the approval socket).
#pragma once

#include <filesystem>

#include "platform/result.hpp"

namespace farwick {

// The folder `farwick` in the platform's per-user runtime place (on Linux $XDG_RUNTIME_DIR when it
// is an absolute path, else /tmp/farwick-<uid>), created owner-only when missing. Io when it
// cannot be made, or when what is there is not a folder of this user that only this user can
// enter (another user could have put it there first).
Result<std::filesystem::path> runtime_folder();

// Where runtime_folder() puts its folder; the platform's part.
std::filesystem::path runtime_folder_place();

// Creates `folder` (not its parents) with mode 0700, or accepts one that exists when it is a real
// folder, not a link, owned by this user, and narrows its mode to 0700. Io otherwise.
Result<void> ensure_private_folder(const std::filesystem::path& folder);

}  // namespace farwick
