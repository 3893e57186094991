// The conversations of a fetched branch, for `farwick-remote conversations`.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace farwick::remote {

struct ConversationSummary {
  std::string key;
  std::size_t messages = 0;
  std::optional<std::int64_t> last_activity_ms;  // the newest message timestamp
  std::string computer;  // the host name of the computer that answers it, else its id; empty: none yet
  std::string project;   // the name its computer publishes for its project, else the id; empty: none
};

// Conversations are the branch's children holding `messages` (the heartbeat and anything else
// are passed over). Oldest activity first, so the newest ends up next to the prompt; those
// without any timestamp come first, by key. The computer is the conversation's `computer` id or,
// without one, the `claimedBy` of its latest claimed prompt; shown by the host name its
// `_computers/{id}` record gives, else the claim's host, else the id.
std::vector<ConversationSummary> summarize_conversations(const nlohmann::json& branch);

// A table with a header line (CONVERSATION, MESSAGES, LAST ACTIVITY, COMPUTER, PROJECT; "-" for
// what is not known); "No conversations yet." when there are none.
std::string conversations_table(const std::vector<ConversationSummary>& list);

// A database key as the service accepts it: not empty, at most 768 bytes, none of . $ # [ ] /
// and no control characters.
bool is_valid_db_key(std::string_view key);

}  // namespace farwick::remote
