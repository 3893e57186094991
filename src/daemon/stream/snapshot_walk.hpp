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
// Strings that are not valid Unicode (a lone \uD800 escape, a stray byte) are read with U+FFFD
// in place of the bad part, so one bad string never hides the rest of the branch. An Invalid
// error "the reply is not JSON: <why>" when the body is not JSON (a NUL byte included); an empty
// list when it is JSON but not an object. Linear in the size of the body, however deep.
// With `computer`, conversations whose `computer` string names another computer are passed over:
// their prompts are that computer's to run.
Result<std::vector<PendingPrompt>> find_pending_prompts(std::string_view body, std::string_view computer = {});

}  // namespace farwick
