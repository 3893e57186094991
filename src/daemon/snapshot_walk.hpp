// Finds the prompts waiting in a fetched branch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace farwick {

struct PendingPrompt {
  std::string conversation;
  std::string message;
  std::string text;
};

// Walks the branch body in byte order of conversation keys, then of message keys, and gives every
// message whose status is "pending", role "user" and text a non-empty string. Conversations are the
// children holding a `messages` object; anything else (the heartbeat, arrays, strings) is passed over.
// Nothing when the body is not JSON; an empty list when it is JSON but not an object.
std::optional<std::vector<PendingPrompt>> find_pending_prompts(std::string_view body);

}  // namespace farwick
