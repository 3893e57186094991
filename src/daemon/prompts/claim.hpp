// Taking a prompt for this computer: several computers may watch one account, so a prompt is run
// only by the one whose conditional "processing" write got through.
#pragma once

#include <string>
#include <string_view>

#include "daemon/prompts/outcome.hpp"
#include "daemon/stream/snapshot_walk.hpp"
#include "platform/async.hpp"
#include "platform/branch_client.hpp"

namespace farwick {

// What a read of a message node allows.
struct ClaimPlan {
  enum class Kind { Claimable, Deleted, NotPending, Unreadable } kind = Kind::Unreadable;
  std::string body;  // Claimable: the message as read, "processing" and claimedBy set, same order
  std::string text;  // Claimable: the prompt as it reads now
  bool cancelled = false;  // Claimable: the remote client already asked for it not to run
};

// Pure: the message node's body (as the database sends it) to what claiming it would write.
ClaimPlan plan_claim(std::string_view message_body, std::string_view computer, std::string_view host);

struct Claim {
  PromptOutcome outcome = PromptOutcome::RetryLater;  // Answered here means: claimed, run it
  std::string text;                                   // when claimed: the prompt to run
  bool cancelled = false;  // claimed with `cancel: true` on it: answered as cancelled, never run
};

// Names this computer on the prompt's conversation (prompts/conversation_owner.hpp) and writes the claim
// against the message's ETag, trying again (a few times) while another field changes under it.
// Logs one "[daemon]" line when it must wait for a later try or leaves the prompt alone.
Task<Claim> claim_prompt(BranchClient& db, const PendingPrompt& p, const std::string& computer,
                         const std::string& host);

}  // namespace farwick
