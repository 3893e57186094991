// One claimed prompt from start to answer: the writes of a relay cycle (each renewing the token
// once on a 401), the CLI run and the answer record with its done mark. Shared by every way the
// relay learns of prompts.
#pragma once

#include <functional>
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
  DbAddress at() const { return DbAddress(config.firebase_db_url, uid, token); }
};

using AddressOf = std::function<std::string(const DbAddress&)>;

// One write. A 401 renews the token the same way a refused fetch does and sends the write once
// more with the new one.
Task<Result<HttpResponse>> cycle_write(HttpClient& client, Cycle& c, std::string method, AddressOf address,
                                       std::string body, std::vector<std::string> headers = {});

bool written(const Result<HttpResponse>& r);
std::string failure_of(const Result<HttpResponse>& r);

// Runs one prompt: marks it, runs the CLI, writes the answer and the done mark. A stop while the
// CLI runs ends it and answers with kStoppedAnswer.
Task<> handle_prompt(HttpClient& db, Cycle& c, const PendingPrompt& p);

}  // namespace farwick
