// Ending a claimed prompt: its answer goes only to a message that still exists, then the done
// mark goes on; the progress record of a run that did not end with the CLI's answer (failed,
// cancelled, stopped, interrupted) comes off, and that of an answered run keeps only its step.
#pragma once

#include <functional>
#include <string>

#include "crypto/branch_texts.hpp"
#include "daemon/prompts/ledger.hpp"
#include "platform/async.hpp"
#include "platform/branch_client.hpp"
#include "platform/branch_schema.hpp"

namespace farwick {

// The answer record, then the done mark against the status' ETag, then the progress removed (an
// error answer) or collapsed to its last step; nothing at all once the message is gone. With a
// key in `texts` the answer goes under a push id made here, its text sealed at that place (a
// PUT); without one the database names it (a POST), as before encryption.
// `wrote` records the answer's key before it is written (RelayKeys::record_written), so that
// nothing this computer wrote is ever admitted as a prompt.
using WrittenKey = std::function<Result<void>(const std::string& message)>;
Task<> deliver_answer(BranchClient& db, PromptKey prompt, schema::Answer answer, BranchTexts texts,
                      WrittenKey wrote = {});
// The same without a key.
Task<> deliver_answer(BranchClient& db, PromptKey prompt, schema::Answer answer);

// Answers a prompt left "processing" under `computer`'s claim by a run that never ended, after a
// fresh look that it still is; sealed as deliver_answer seals.
Task<> answer_interrupted(BranchClient& db, PromptKey prompt, std::string computer, BranchTexts texts,
                          WrittenKey wrote = {});

}  // namespace farwick
