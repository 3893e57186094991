// Prompts left "processing" under this computer's claim by a run that never ended (Farwick or the
// machine stopped while the CLI ran). Each gets an answer saying so and its done mark, so the
// remote client stops waiting; none is run again, since its first run may have had effects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "daemon/prompts/ledger.hpp"
#include "daemon/cycle/relay_cycle.hpp"
#include "platform/async.hpp"
#include "platform/http_client.hpp"
#include "platform/result.hpp"

namespace farwick {

struct InterruptedPrompt {
  std::string conversation;
  std::string message;
  bool operator==(const InterruptedPrompt&) const = default;
};

// The messages of a fetched branch with status "processing" and claimedBy.computer == `computer`,
// in byte order of conversation keys, then of message keys. Children of other shapes are passed
// over. An Invalid error when the body is not JSON; an empty list when it is not an object.
Result<std::vector<InterruptedPrompt>> find_interrupted_prompts(std::string_view body, std::string_view computer);

// Answers the prompts still "processing" under this computer's claim (a run killed with Farwick
// or the machine), never one `ledger` holds or finished. An error when the branch could not be
// read: the caller tries again later.
Task<Result<void>> recover_interrupted_prompts(HttpClient& db, Cycle& c, PromptLedger& ledger);
// The same over a branch already fetched (a poll's).
Task<Result<void>> recover_interrupted_prompts_in(HttpClient& db, Cycle& c, PromptLedger& ledger,
                                                  std::string_view branch);

}  // namespace farwick
