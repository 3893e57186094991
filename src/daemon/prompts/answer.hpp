// Ending a claimed prompt: its answer goes only to a message that still exists, then the done
// mark goes on, and the progress record of a run that did not end with the CLI's answer
// (failed, cancelled, stopped, interrupted) comes off.
#pragma once

#include <string>

#include "crypto/branch_texts.hpp"
#include "daemon/prompts/ledger.hpp"
#include "platform/async.hpp"
#include "platform/branch_client.hpp"
#include "platform/branch_schema.hpp"

namespace farwick {

// The answer record, then the done mark against the status' ETag, then (for an error answer)
// the progress removed; nothing at all once the message is gone. With a key in `texts` the
// answer goes under a push id made here, its text sealed at that place (a PUT); without one the
// database names it (a POST), as before encryption.
Task<> deliver_answer(BranchClient& db, PromptKey prompt, schema::Answer answer, BranchTexts texts);
// The same without a key.
Task<> deliver_answer(BranchClient& db, PromptKey prompt, schema::Answer answer);

// Answers a prompt left "processing" under `computer`'s claim by a run that never ended, after a
// fresh look that it still is; sealed as deliver_answer seals.
Task<> answer_interrupted(BranchClient& db, PromptKey prompt, std::string computer, BranchTexts texts);

}  // namespace farwick
