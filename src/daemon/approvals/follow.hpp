// Carries the approval requests of one run in ask mode to the prompt's `approvals` records and
// the decisions written there back to the run. Both loops run on the run's strand beside the CLI
// and end only when cancelled (the run's end).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "crypto/branch_texts.hpp"
#include "daemon/approvals/broker.hpp"
#include "daemon/stream/snapshot_walk.hpp"
#include "platform/async.hpp"
#include "platform/branch_client.hpp"
#include "state/run_mode.hpp"

namespace farwick {

struct ApprovalFollow {
  ApprovalFollow(ApprovalRun r, const asio::strand<Executor>& strand) : run(std::move(r)), wake(strand) {}

  ApprovalRun run;
  // Touched on the run's strand only.
  asio::steady_timer wake;  // the decision reader's pause; cancelled by poke()
  bool poked = false;
  std::map<std::string, std::string> open;     // requests on the branch, waiting: id -> tool
  std::map<std::string, std::shared_ptr<const ApprovalRequest>> asked;  // the open ones' requests
  std::vector<std::string> open_order;         // their ids, oldest first
  std::map<std::string, std::string> settled;  // id -> the decision word that counted
  std::set<std::string> overruled;             // settled ids whose later decision was logged
  std::function<void()> waiting_changed;       // the shown step depends on open requests
  BranchTexts texts;  // the run's key: details sealed, decisions opened (approvals/records.hpp)
  RunMode limit = RunMode::Skip;  // the computer's: an approved plan goes on in no looser mode

  // Something in the branch may have changed: the decisions are read at once.
  void poke() {
    poked = true;
    wake.cancel();
  }
  // The tool of the newest open request; empty when none waits.
  std::string waiting_tool() const { return open_order.empty() ? std::string() : open.at(open_order.back()); }
};

// The progress step while a request waits: the tool's, or the plan's or the questions'.
std::string waiting_step(const std::string& tool);

// Writes each request as it is asked (approvals/{id}), and `decision: "timeout"` for one the time
// limit settled.
Task<> carry_requests(BranchClient& db, const PendingPrompt& p, std::shared_ptr<ApprovalFollow> f);

// While a request is open, reads the prompt's approvals when poked and at least every `interval`,
// and hands each decision found to the run. A decision that comes after another one counted is
// ignored (and logged).
Task<> follow_decisions(BranchClient& db, const PendingPrompt& p, std::shared_ptr<ApprovalFollow> f,
                        std::chrono::milliseconds interval);

}  // namespace farwick
