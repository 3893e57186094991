// Prompts left "processing" under this computer's claim by a run that never ended (Farwick or the
// machine stopped while the CLI ran). Each gets an answer saying so and its done mark, so the
// remote client stops waiting; none is run again, since its first run may have had effects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace farwick {

struct InterruptedPrompt {
  std::string conversation;
  std::string message;
  bool operator==(const InterruptedPrompt&) const = default;
};

inline constexpr const char* kInterruptedAnswer =
    "This prompt's run was interrupted (Farwick or the computer stopped while it ran); send it again to run it anew.";

// The messages of a fetched branch with status "processing" and claimedBy.computer == `computer`,
// in byte order of conversation keys, then of message keys. Children of other shapes are passed
// over. An Invalid error when the body is not JSON; an empty list when it is not an object.
Result<std::vector<InterruptedPrompt>> find_interrupted_prompts(std::string_view body, std::string_view computer);

}  // namespace farwick
