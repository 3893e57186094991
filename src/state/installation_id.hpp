// A stable random name for this installation (its settings folder), so the branch can tell
// this computer's conversations and heartbeat from another's.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace farwick {

// The 32 lowercase hex digits (16 random bytes) kept in `folder`/installation-id. Made on first
// use, owner-only and atomically; a file holding anything else is replaced by a new id. When two
// processes make it at once, both get the one that was stored first. Io when the folder or the
// file cannot be written.
Result<std::string> installation_id(const std::filesystem::path& folder);

}  // namespace farwick
