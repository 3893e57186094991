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
};

// Conversations are the branch's children holding `messages` (the heartbeat and anything else
// are passed over). Oldest activity first, so the newest ends up next to the prompt; those
// without any timestamp come first, by key.
std::vector<ConversationSummary> summarize_conversations(const nlohmann::json& branch);

// A table with a header line; "No conversations yet." when there are none.
std::string conversations_table(const std::vector<ConversationSummary>& list);

// A database key as the service accepts it: not empty, at most 768 bytes, none of . $ # [ ] /
// and no control characters.
bool is_valid_db_key(std::string_view key);

}  // namespace farwick::remote
