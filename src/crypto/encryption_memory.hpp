// What a computer remembers of the accounts it has seen use end-to-end encryption (it held their
// key, or read their `_encryption`): from then on it never runs a plain prompt of theirs, whatever
// the database says later, until its owner runs `farwick encryption off --account` here. A delete
// in the database, which its rules cannot stop, so never turns encryption off behind its back.
//
// File e2e-accounts.json in the settings folder, owner-only: {"accounts": ["<uid>", ...]}.
// A file that is there but cannot be read, or is not that form, counts as remembering every
// account: failing closed.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace farwick {

inline constexpr std::string_view kEncryptionMemoryFileName = "e2e-accounts.json";

// Whether `uid` is remembered as encrypted in `folder` (true as well when the file is unusable).
bool encryption_remembered(const std::filesystem::path& folder, std::string_view uid);

// Adds `uid`; nothing to do when it is there already.
Result<void> remember_encryption(const std::filesystem::path& folder, std::string_view uid);

// Removes `uid` (an unusable file is replaced by one without it). True when it was remembered.
Result<bool> forget_encryption(const std::filesystem::path& folder, std::string_view uid);

}  // namespace farwick
