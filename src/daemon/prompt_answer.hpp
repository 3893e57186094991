// Ending a claimed prompt: its answer goes only to a message that still exists, then the done
// mark goes on, and the progress record of a run that did not end with the CLI's answer
// (failed, cancelled, stopped, interrupted) comes off.
#pragma once

#include <string>

#include "daemon/prompt_ledger.hpp"
#include "platform/async.hpp"
#include "platform/branch_client.hpp"
#include "platform/branch_schema.hpp"

namespace farwick {

// The answer record, then the done mark against the status' ETag, then (for an error answer)
// the progress removed; nothing at all once the message is gone.
Task<> deliver_answer(BranchClient& db, PromptKey prompt, schema::Answer answer);

// Answers a prompt left "processing" under `computer`'s claim by a run that never ended, after a
// fresh look that it still is.
Task<> answer_interrupted(BranchClient& db, PromptKey prompt, std::string computer);

}  // namespace farwick
