#pragma once

#include <string>

#include "platform/result.hpp"

namespace farwick {

inline constexpr const char* kClaudeNotFound = "Claude Code not found. Please install it first.";

// The first of the usual places that exists, or kClaudeNotFound.
Result<std::string> detect_claude();

}  // namespace farwick
