// Finds the prompts waiting in a fetched branch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace farwick {

struct PendingPrompt {
  std::string conversation;
  std::string message;
  std::string text;
};

// Walks the branch body in byte order of conversation keys, then of message keys, and gives every
// message whose status is "pending", role "user" and text a non-empty string. Conversations are the
// children holding a `messages` object; anything else (the heartbeat, arrays, strings) is passed over.
// An Invalid error naming the fault when the body is not JSON; an empty list when it is JSON but
// not an object.
Result<std::vector<PendingPrompt>> find_pending_prompts(std::string_view body);

}  // namespace farwick
