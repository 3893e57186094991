#include "remote/answer_match.hpp"

#include <deque>
#include <vector>

namespace farwick::remote {
namespace {

std::string string_field(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Messages in key order. nlohmann's object keeps keys in byte order, which for push keys is
// creation order; a node the database turned into an array is in index order already.
std::vector<ChatMessage> in_key_order(const nlohmann::json& messages) {
  std::vector<ChatMessage> out;
  auto add = [&](std::string key, const nlohmann::json& m) {
    if (m.is_object()) {
      out.push_back({std::move(key), string_field(m, "role"), string_field(m, "status"), string_field(m, "text")});
    }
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
  std::deque<std::string> unanswered;  // prompts marked done, oldest first
  for (auto& m : in_key_order(messages)) {
    if (m.key == prompt_key) {
      out.state = AnswerLookup::State::Waiting;
      out.prompt_status = m.status;
    }
    if (m.role == "user" && m.status == "done") {
      unanswered.push_back(m.key);
    } else if (m.role == "assistant" && !unanswered.empty()) {
      const bool ours = unanswered.front() == prompt_key;
      unanswered.pop_front();
      if (ours) {
        out.state = AnswerLookup::State::Answered;
        out.answer = std::move(m);
        return out;
      }
    }
  }
  return out;
}

std::vector<OpenPrompt> open_prompts(const nlohmann::json& messages) {
  std::vector<OpenPrompt> out;
  auto add = [&](std::string key, const nlohmann::json& m) {
    if (!m.is_object() || string_field(m, "role") != "user") return;
    std::string status = string_field(m, "status");
    if (status != "pending" && status != "processing") return;
    auto cancel = m.find("cancel");
    const bool asked = cancel != m.end() && cancel->is_boolean() && cancel->get<bool>();
    out.push_back({std::move(key), std::move(status), string_field(m, "text"), asked});
  };
  if (messages.is_object()) {
    for (auto it = messages.begin(); it != messages.end(); ++it) add(it.key(), it.value());
  } else if (messages.is_array()) {
    for (std::size_t i = 0; i < messages.size(); ++i) add(std::to_string(i), messages[i]);
  }
  return out;
}

}  // namespace farwick::remote
