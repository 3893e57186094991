#include "remote/conversation_list.hpp"

#include <algorithm>
#include <ctime>
#include <sstream>

#include "daemon/progress_step.hpp"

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

std::string string_at(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The host name `_computers/{id}` gives for the id, else `host` (a claim's), else the id; one
// word without control characters.
std::string computer_shown(const nlohmann::json& branch, const std::string& id, std::string host = {}) {
  if (id.empty() && host.empty()) return {};
  if (auto computers = branch.find("_computers"); !id.empty() && computers != branch.end() && computers->is_object()) {
    if (auto record = computers->find(id); record != computers->end()) {
      if (auto named = string_at(*record, "hostname"); !named.empty()) host = std::move(named);
    }
  }
  std::string shown = without_control_characters(host.empty() ? id : host);
  std::replace(shown.begin(), shown.end(), ' ', '_');  // one word: the table stays readable by column
  return shown;
}

// The conversation's `computer`; without one, the computer that claimed its latest claimed prompt.
// A claim by the named computer lends its host name when that computer published no record.
std::string conversation_computer(const nlohmann::json& branch, const nlohmann::json& conversation) {
  const std::string chosen = string_at(conversation, "computer");
  const nlohmann::json* claim = nullptr;
  if (auto messages = conversation.find("messages"); messages != conversation.end()) {
    for (const auto& m : *messages) {
      if (!m.is_object()) continue;
      auto by = m.find("claimedBy");
      if (by == m.end() || !by->is_object()) continue;
      if (chosen.empty() || string_at(*by, "computer") == chosen) claim = &*by;
    }
  }
  if (!chosen.empty()) return computer_shown(branch, chosen, claim ? string_at(*claim, "host") : std::string());
  return claim ? computer_shown(branch, string_at(*claim, "computer"), string_at(*claim, "host")) : std::string();
}

}  // namespace

std::vector<ConversationSummary> summarize_conversations(const nlohmann::json& branch) {
  std::vector<ConversationSummary> out;
  if (!branch.is_object()) return out;
  for (auto it = branch.begin(); it != branch.end(); ++it) {
    if (!it->is_object()) continue;
    auto messages = it->find("messages");
    if (messages == it->end() || !(messages->is_object() || messages->is_array())) continue;
    ConversationSummary s{it.key(), 0, std::nullopt, conversation_computer(branch, *it)};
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
  constexpr std::size_t kWhenWidth = 19;  // "2026-01-31 23:59:59"
  auto row = [&](const std::string& key, const std::string& count, const std::string& when, const std::string& computer) {
    out << key << std::string(width - key.size() + 2, ' ') << std::string(count.size() < 8 ? 8 - count.size() : 0, ' ')
        << count << "  " << when << std::string(when.size() < kWhenWidth ? kWhenWidth - when.size() : 0, ' ') << "  "
        << computer << '\n';
  };
  row("CONVERSATION", "MESSAGES", "LAST ACTIVITY", "COMPUTER");
  for (const auto& c : list) {
    row(c.key, std::to_string(c.messages), c.last_activity_ms ? local_time(*c.last_activity_ms) : "-",
        c.computer.empty() ? "-" : c.computer);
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
