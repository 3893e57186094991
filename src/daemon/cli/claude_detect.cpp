/*
 * Turns an empty answer from the candidate search into an error with a fixed text.
 */
#include "daemon/cli/claude_detect.hpp"

#include "state/claude_candidates.hpp"

namespace farwick {

Result<std::string> detect_claude() {
  if (auto found = find_claude_candidate()) return *found;
  return Error{kClaudeNotFound};
}

}  // namespace farwick
