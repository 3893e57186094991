// Finds the relay's answer to one prompt in a conversation's messages.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace farwick::remote {

struct ChatMessage {
  std::string key;
  std::string role;
  std::string status;
  std::string text;
};

struct AnswerLookup {
  enum class State { Missing, Waiting, Answered };
  State state = State::Missing;
  std::string prompt_status;          // the prompt's status as last seen
  std::optional<ChatMessage> answer;  // when Answered
};

// The relay writes each answer as a new message naming the prompt it answers (`prompt`), and
// only then marks the prompt "done". An answer written before answers named their prompts
// belongs, walking the messages in key order, to the oldest prompt marked done that no answer
// names and that has none yet; prompts still pending or stuck in "processing" take no answer.
// The prompt is Answered once it is done and has its answer.
AnswerLookup find_answer(const nlohmann::json& messages, std::string_view prompt_key);

// A prompt the relay has not answered yet: status "pending" or "processing" (running).
struct OpenPrompt {
  std::string key;
  std::string status;
  std::string text;
  bool cancel_asked = false;  // it already carries cancel: true
};

// The conversation's open prompts, in key order.
std::vector<OpenPrompt> open_prompts(const nlohmann::json& messages);

}  // namespace farwick::remote
