// The relay in stream mode: one coroutine reads the branch's event stream into a mirror and
// reopens it when it fails; another hands the mirror's pending prompts, one at a time, to
// handle_prompt. Both run on the caller's strand, so the stream is read while a CLI runs.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "daemon/prompts/ledger.hpp"
#include "daemon/cycle/relay_keys.hpp"
#include "daemon/relay_timing.hpp"
#include "platform/async.hpp"
#include "platform/http_client.hpp"
#include "state/app_state.hpp"

namespace farwick {

// When the relay got the ID token it holds: the age that tells when to renew it.
struct TokenClock {
  std::string token;
  std::chrono::steady_clock::time_point since{};
  void observe(const std::string& t) {
    if (t == token) return;
    token = t;
    since = std::chrono::steady_clock::now();
  }
};

enum class StreamSessionEnd {
  Stopped,      // the relay's stop
  SwitchedOff,  // switched off or signed out: the stream is closed
  Unavailable,  // not openable `open_attempts` times in a row, or not an event stream: poll
};

struct StreamSession {
  StreamSessionEnd end = StreamSessionEnd::Stopped;
  bool listened = false;  // at least one stream delivered its snapshot
};

// Follows the stream until one of the ends above. A prompt handed to handle_prompt is always
// seen through before this returns. `open_attempts` bounds the failed opens before the first
// snapshot; after one, kStreamOpenAttempts holds. `keys` is the relay's (cycle/relay_keys.hpp).
Task<StreamSession> follow_branch_stream(HttpClient& db, AppState& state, PromptLedger& ledger,
                                         std::shared_ptr<RelayKeys> keys, const RelayTiming& timing,
                                         int open_attempts, TokenClock& clock);

}  // namespace farwick
