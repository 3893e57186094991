#include "remote/conversation_list.hpp"

#include <algorithm>
#include <ctime>
#include <sstream>

namespace farwick::remote {
namespace {

std::optional<std::int64_t> timestamp_of(const nlohmann::json& m) {
  if (!m.is_object()) return std::nullopt;
  auto it = m.find("timestamp");
  if (it == m.end() || !it->is_number()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::string local_time(std::int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return "?";
  char buf[32];
  return std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) ? std::string(buf) : std::string("?");
}

}  // namespace

std::vector<ConversationSummary> summarize_conversations(const nlohmann::json& branch) {
  std::vector<ConversationSummary> out;
  if (!branch.is_object()) return out;
  for (auto it = branch.begin(); it != branch.end(); ++it) {
    if (!it->is_object()) continue;
    auto messages = it->find("messages");
    if (messages == it->end() || !(messages->is_object() || messages->is_array())) continue;
    ConversationSummary s{it.key(), 0, std::nullopt};
    for (const auto& m : *messages) {
      if (!m.is_object()) continue;
      ++s.messages;
      if (auto ts = timestamp_of(m); ts && (!s.last_activity_ms || *ts > *s.last_activity_ms)) s.last_activity_ms = ts;
    }
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const ConversationSummary& a, const ConversationSummary& b) {
    return a.last_activity_ms.value_or(-1) < b.last_activity_ms.value_or(-1);
  });
  return out;
}

std::string conversations_table(const std::vector<ConversationSummary>& list) {
  if (list.empty()) return "No conversations yet.\n";
  std::size_t width = std::string_view("CONVERSATION").size();
  for (const auto& c : list) width = std::max(width, c.key.size());
  std::ostringstream out;
  auto row = [&](const std::string& key, const std::string& count, const std::string& when) {
    out << key << std::string(width - key.size() + 2, ' ') << std::string(count.size() < 8 ? 8 - count.size() : 0, ' ')
        << count << "  " << when << '\n';
  };
  row("CONVERSATION", "MESSAGES", "LAST ACTIVITY");
  for (const auto& c : list) {
    row(c.key, std::to_string(c.messages), c.last_activity_ms ? local_time(*c.last_activity_ms) : "-");
  }
  return out.str();
}

bool is_valid_db_key(std::string_view key) {
  if (key.empty() || key.size() > 768) return false;
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '.' || c == '$' || c == '#' || c == '[' || c == ']' || c == '/') return false;
  }
  return true;
}

}  // namespace farwick::remote
