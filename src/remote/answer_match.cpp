#include "remote/answer_match.hpp"

#include <deque>
#include <optional>
#include <set>
#include <vector>

#include "platform/branch_schema.hpp"

namespace farwick::remote {
namespace {

struct Keyed {
  std::string key;
  schema::Message message;
};

// Messages in key order. nlohmann's object keeps keys in byte order, which for push keys is
// creation order; a node the database turned into an array is in index order already.
std::vector<Keyed> in_key_order(const nlohmann::json& messages) {
  std::vector<Keyed> out;
  auto add = [&](std::string key, const nlohmann::json& m) {
    if (auto read = schema::read_message(m)) out.push_back({std::move(key), std::move(*read)});
  };
  if (messages.is_object()) {
    for (auto it = messages.begin(); it != messages.end(); ++it) add(it.key(), it.value());
  } else if (messages.is_array()) {
    for (std::size_t i = 0; i < messages.size(); ++i) add(std::to_string(i), messages[i]);
  }
  return out;
}

}  // namespace

AnswerLookup find_answer(const nlohmann::json& messages, std::string_view prompt_key) {
  AnswerLookup out;
  std::deque<std::string> unanswered;  // prompts marked done without a named answer, oldest first
  std::optional<ChatMessage> by_order;  // the answer the older pairing gives, if no answer names the prompt
  const auto keyed = in_key_order(messages);
  std::set<std::string_view> named;  // prompts some answer names
  for (const auto& [key, m] : keyed) {
    if (m.role == schema::kRoleAssistant && !m.prompt.empty()) named.insert(m.prompt);
  }
  for (const auto& [key, m] : keyed) {
    if (key == prompt_key) {
      out.state = AnswerLookup::State::Waiting;
      out.prompt_status = m.status;
    }
    if (m.role == schema::kRoleUser && m.status == schema::kDone) {
      if (!named.contains(key)) unanswered.push_back(key);
    } else if (m.role == schema::kRoleAssistant && !m.prompt.empty()) {
      if (m.prompt == prompt_key && !out.answer) out.answer = ChatMessage{key, m.role, m.status, m.text};
    } else if (m.role == schema::kRoleAssistant && !unanswered.empty()) {
      // Written before answers named their prompts: the oldest done prompt without one.
      if (unanswered.front() == prompt_key && !by_order) by_order = ChatMessage{key, m.role, m.status, m.text};
      unanswered.pop_front();
    }
  }
  if (!out.answer) out.answer = std::move(by_order);
  // Answered once the prompt is there and done: the relay marks it done after writing the answer.
  if (out.answer && out.state == AnswerLookup::State::Waiting && out.prompt_status == schema::kDone) {
    out.state = AnswerLookup::State::Answered;
  } else {
    out.answer.reset();
  }
  return out;
}

std::vector<OpenPrompt> open_prompts(const nlohmann::json& messages) {
  std::vector<OpenPrompt> out;
  for (auto& [key, m] : in_key_order(messages)) {
    if (m.role != schema::kRoleUser || (m.status != schema::kPending && m.status != schema::kProcessing)) continue;
    out.push_back({std::move(key), std::move(m.status), std::move(m.text), m.cancel});
  }
  return out;
}

}  // namespace farwick::remote
