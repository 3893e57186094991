// The relay: while switched on and signed in, it learns of prompts from the event stream of the
// user's branch (or, when that stream cannot be had, by fetching the branch every 2 seconds),
// runs the CLI for each pending prompt and writes the answer back.
#pragma once

#include <memory>

#include "daemon/prompts/ledger.hpp"
#include "daemon/cycle/relay_keys.hpp"
#include "daemon/relay_timing.hpp"
#include "platform/async.hpp"
#include "state/app_state.hpp"

namespace farwick {

// Runs until cancelled through the awaiting coroutine's cancellation slot (see RelayService):
// a fetch, a stream or a CLI run in flight is cancelled; a prompt already claimed still gets its
// answer (the stopped answer when its run was cut short) and its done mark. relay.json's
// forcePolling, read once here, keeps it to polling. `ledger` and `keys` are the service's
// (RelayService): every prompt is claimed with the key as it is at that moment.
Task<> relay_messages(SharedState state, std::shared_ptr<PromptLedger> ledger, std::shared_ptr<RelayKeys> keys,
                      RelayTiming timing = {});

}  // namespace farwick
