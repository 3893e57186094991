// One claimed prompt from start to answer: the writes of a relay cycle (each renewing the token
// once on a 401), the CLI run and the answer record with its done mark. Shared by every way the
// relay learns of prompts.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "daemon/snapshot_walk.hpp"
#include "platform/async.hpp"
#include "platform/db_address.hpp"
#include "platform/http_client.hpp"
#include "platform/result.hpp"
#include "state/app_state.hpp"

namespace farwick {

// What one cycle works with: the settings and the sign-in as they were at its start. A write that
// renews the token replaces it here, so the rest of the cycle uses the new one.
struct Cycle {
  AppState& state;
  AppConfig config;
  std::string uid;
  std::string token;
  std::string computer;  // this installation's id, recorded with each claim
  std::string host;
  DbAddress at() const { return DbAddress(config.firebase_db_url, uid, token); }
};

// The cycle as things stand: nothing while the relay is switched off or signed out, or when this
// computer has no id (logged: without one no prompt can be claimed).
Task<std::optional<Cycle>> begin_cycle(AppState& state);

using AddressOf = std::function<std::string(const DbAddress&)>;

// One write. A 401 renews the token the same way a refused fetch does and sends the write once
// more with the new one.
Task<Result<HttpResponse>> cycle_write(HttpClient& client, Cycle& c, std::string method, AddressOf address,
                                       std::string body, std::vector<std::string> headers = {});

// One read, renewed the same way; `headers` asks e.g. for the node's ETag.
Task<Result<HttpResponse>> cycle_read(HttpClient& client, Cycle& c, AddressOf address,
                                      std::vector<std::string> headers = {});

bool written(const Result<HttpResponse>& r);
std::string failure_of(const Result<HttpResponse>& r);

// What became of one prompt. LeftAlone: another computer or the remote client changed or removed
// it first. RetryLater: the claim could not be written (network, 5xx, 401 after renewal), so
// nothing ran and it still reads "pending".
enum class PromptOutcome { Answered, LeftAlone, RetryLater };

// Runs one prompt: claims it (only when still pending, against its ETag), runs the CLI, writes the
// answer and the done mark. A stop while the CLI runs ends it and answers with kStoppedAnswer.
Task<PromptOutcome> handle_prompt(HttpClient& db, Cycle& c, const PendingPrompt& p);

// Answers the prompts still "processing" under this computer's claim (a run killed with Farwick
// or the machine), never one this process is running right now. An error when the branch could
// not be read: the caller tries again later.
Task<Result<void>> recover_interrupted_prompts(HttpClient& db, Cycle& c);
// The same over a branch already fetched (a poll's).
Task<Result<void>> recover_interrupted_prompts_in(HttpClient& db, Cycle& c, std::string_view branch);

}  // namespace farwick
