// Taking a prompt for this computer and ending it: several computers may watch one account, so a
// prompt is run only by the one whose conditional "processing" write got through, and its answer
// goes only to a message that still exists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "daemon/prompt_handling.hpp"
#include "daemon/snapshot_walk.hpp"
#include "platform/async.hpp"
#include "platform/http_client.hpp"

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

// Reads the message with its ETag and writes the claim against it, trying again (a few times)
// while another field changes under it. Logs one "[daemon]" line when it must wait for a later try.
Task<Claim> claim_prompt(HttpClient& db, Cycle& c, const PendingPrompt& p);

// The answer record, then the done mark against the status' ETag; nothing at all once the
// message is gone.
Task<> deliver_answer(HttpClient& client, Cycle& c, std::string conversation, std::string message,
                      std::string record);

// The prompts this process holds, from before their claim until their done mark, and the ones it
// finished, so that the recovery of interrupted runs never answers one of them. Process-wide.
bool hold_prompt(const std::string& conversation, const std::string& message);  // false: in flight here
// Also false for a prompt finished here (its done mark may have been lost).
bool hold_interrupted(const std::string& conversation, const std::string& message);
void release_prompt(const std::string& conversation, const std::string& message, bool finished);

}  // namespace farwick
