// Room daemon/prompts/: one prompt from its claim through its admission and run to its answer,
// the ledger of runs and the prompts a stopped run left behind. It may use every room below it
// (cycle/, stream/, presence/, approvals/, cli/, …: src/include_order.txt).
//
// One prompt from start to answer, in order: its claim (prompt_claim), its run (prompt_run) and
// its answer with the done mark (prompt_answer). Shared by every way the relay learns of prompts.
#pragma once

#include "daemon/prompts/ledger.hpp"
#include "daemon/prompts/outcome.hpp"
#include "daemon/cycle/relay_cycle.hpp"
#include "daemon/stream/snapshot_walk.hpp"
#include "platform/async.hpp"
#include "platform/http_client.hpp"

namespace farwick {

// Claims the prompt (only when still pending, against its ETag), runs the CLI, writes the answer
// and the done mark. A stop while the CLI runs ends it and answers kStoppedAnswer. The prompt is
// held in `ledger` from before the claim until its done mark. With c.keys, the key as it is at
// the claim decides whether it may run (prompts/admission.hpp) and seals all its run writes.
Task<PromptOutcome> handle_prompt(HttpClient& db, Cycle& c, PromptLedger& ledger, const PendingPrompt& p);

}  // namespace farwick
