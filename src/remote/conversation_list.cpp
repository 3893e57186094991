/*
 * Turns the JSON of a branch into a list of conversations and lays that list out as a text table.
 * Each child of the branch that holds messages becomes one summary with its message count, latest
 * time, computer and project. The names of computers and projects are looked up in the computers'
 * records of the same branch, so the caller has to pass the whole branch and not a single
 * conversation. Sorting happens while summarizing; the table keeps the order it is given. The key
 * check at the end stands apart from both. Nothing here calls the database or prints.
 */
#include "remote/conversation_list.hpp"

#include <algorithm>
#include <ctime>
#include <sstream>

#include "daemon/cli/progress_step.hpp"
#include "platform/branch_schema.hpp"

namespace farwick::remote {
namespace {

// Gives "?" when the time cannot be converted or formatted. Otherwise the text is 19 characters
// long for four-digit years, which the table's kWhenWidth relies on. Parts of a second are
// dropped.
std::string local_time(std::int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return "?";
  char buf[32];
  return std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) ? std::string(buf) : std::string("?");
}

std::string read_conversation_computer(const nlohmann::json& conversation) {
  auto read = schema::read_conversation(conversation);
  return read ? read->computer : std::string();
}

// The host name `_computers/{id}` gives for the id, else `host` (a claim's), else the id; one
// word without control characters.
std::string computer_shown(const nlohmann::json& branch, const std::string& id, std::string host = {}) {
  if (id.empty() && host.empty()) return {};
  if (auto computers = branch.find(schema::kComputers); !id.empty() && computers != branch.end() && computers->is_object()) {
    if (auto record = computers->find(id); record != computers->end()) {
      // The published name wins over the `host` passed in, but only when the record can be read
      // and its name is not empty.
      if (auto presence = schema::read_presence(*record); presence && !presence->hostname.empty()) {
        host = std::move(presence->hostname);
      }
    }
  }
  // With the id "c1" and the published name "Desk Mac" the result is "Desk_Mac"; with no name at
  // all it is "c1".
  std::string shown = without_control_characters(host.empty() ? id : host);
  std::replace(shown.begin(), shown.end(), ' ', '_');  // one word: the table stays readable by column
  return shown;
}

// The conversation's `computer`; without one, the computer that claimed its latest claimed prompt.
// A claim by the named computer lends its host name when that computer published no record.
std::string conversation_computer(const nlohmann::json& branch, const nlohmann::json& conversation) {
  const std::string chosen = read_conversation_computer(conversation);
  std::optional<schema::Claim> claim;
  if (auto messages = conversation.find(schema::kMessages); messages != conversation.end()) {
    for (const auto& m : *messages) {
      auto message = schema::read_message(m);
      if (!message || !message->claimed_by) continue;
      // There is no break, so the last matching claim in the order of the messages wins. With
      // claims by A and then B, an unnamed computer resolves to B, while a conversation that names
      // A keeps A's claim.
      if (chosen.empty() || message->claimed_by->computer == chosen) claim = message->claimed_by;
    }
  }
  if (!chosen.empty()) return computer_shown(branch, chosen, claim ? claim->host : std::string());
  return claim ? computer_shown(branch, claim->computer, claim->host) : std::string();
}

// The conversation's project by the name its computer publishes, else by its id; one word.
std::string conversation_project(const nlohmann::json& branch, const nlohmann::json& conversation) {
  const std::string id = schema::string_field(conversation, schema::kProject);
  if (id.empty()) return {};
  std::string shown = id;
  // Only the computer named by the conversation itself is searched. Where the computer is known
  // just from a claim, the project keeps its id.
  const std::string computer = read_conversation_computer(conversation);
  if (auto computers = branch.find(schema::kComputers); !computer.empty() && computers != branch.end() &&
                                                        computers->is_object()) {
    if (auto record = computers->find(computer); record != computers->end()) {
      for (auto& p : schema::read_projects(*record)) {
        if (p.id == id) shown = std::move(p.name);
      }
    }
  }
  shown = without_control_characters(shown);
  std::replace(shown.begin(), shown.end(), ' ', '_');
  return shown;
}

}  // namespace

std::vector<ConversationSummary> summarize_conversations(const nlohmann::json& branch) {
  std::vector<ConversationSummary> out;
  if (!branch.is_object()) return out;
  for (auto it = branch.begin(); it != branch.end(); ++it) {
    if (!it->is_object()) continue;
    auto messages = it->find(schema::kMessages);
    // Both shapes can be walked in the same way. conversation_computer walks the messages without
    // checking their type, so this test has to come before the summary is built.
    if (messages == it->end() || !(messages->is_object() || messages->is_array())) continue;
    ConversationSummary s{it.key(), 0, std::nullopt, conversation_computer(branch, *it),
                          conversation_project(branch, *it)};
    for (const auto& m : *messages) {
      auto message = schema::read_message(m);
      // Unreadable messages are not counted. A conversation left with none is still listed, with 0
      // messages and no time.
      if (!message) continue;
      ++s.messages;
      // Takes the largest time, not the last one seen, so the order of the messages does not
      // matter. A message without a time still counts.
      if (auto ts = message->timestamp; ts && (!s.last_activity_ms || *ts > *s.last_activity_ms)) s.last_activity_ms = ts;
    }
    out.push_back(std::move(s));
  }
  // Oldest first, with undated conversations ahead of all since they count as -1: times 500, none,
  // 200 come out as none, 200, 500. The stable sort keeps equal times in the order of the branch.
  std::stable_sort(out.begin(), out.end(), [](const ConversationSummary& a, const ConversationSummary& b) {
    return a.last_activity_ms.value_or(-1) < b.last_activity_ms.value_or(-1);
  });
  return out;
}

std::string conversations_table(const std::vector<ConversationSummary>& list) {
  if (list.empty()) return "No conversations yet.\n";
  // Both widths start at their heading and grow to the longest value. That keeps the unsigned
  // subtractions in `row` from wrapping around, also for the "-" that stands for an empty
  // computer.
  std::size_t width = std::string_view("CONVERSATION").size();
  std::size_t computer_width = std::string_view("COMPUTER").size();
  for (const auto& c : list) {
    width = std::max(width, c.key.size());
    computer_width = std::max(computer_width, c.computer.size());
  }
  std::ostringstream out;
  constexpr std::size_t kWhenWidth = 19;  // "2026-01-31 23:59:59"
  auto row = [&](const std::string& key, const std::string& count, const std::string& when, const std::string& computer,
                 const std::string& project) {
    // The count is set flush right in 8 places, the length of "MESSAGES", so "12" gets six spaces
    // before it. A longer count gets no padding and pushes its row to the right. The project comes
    // last and needs none.
    out << key << std::string(width - key.size() + 2, ' ') << std::string(count.size() < 8 ? 8 - count.size() : 0, ' ')
        << count << "  " << when << std::string(when.size() < kWhenWidth ? kWhenWidth - when.size() : 0, ' ') << "  "
        << computer << std::string(computer_width - computer.size() + 2, ' ') << project << '\n';
  };
  row("CONVERSATION", "MESSAGES", "LAST ACTIVITY", "COMPUTER", "PROJECT");
  for (const auto& c : list) {
    row(c.key, std::to_string(c.messages), c.last_activity_ms ? local_time(*c.last_activity_ms) : "-",
        c.computer.empty() ? "-" : c.computer, c.project.empty() ? "-" : c.project);
  }
  return out.str();
}

bool is_valid_db_key(std::string_view key) {
  if (key.empty() || key.size() > 768) return false;
  // Read as unsigned, so that the bytes of UTF-8 letters, 0x80 and up, are not taken for negative
  // values and refused as control characters. The limit of 768 above counts bytes too, not
  // letters.
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f) return false;
    // A slash would split the key into two levels of a path.
    if (c == '.' || c == '$' || c == '#' || c == '[' || c == ']' || c == '/') return false;
  }
  return true;
}

}  // namespace farwick::remote
