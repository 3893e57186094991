// farwick-remote's records as they are read and written, with their texts at their places
// (BranchTexts): records read from the branch are opened once, as this device shows them, so the
// schema's readers and the printers after them see plain texts only; the records this client
// writes have their texts sealed when the device holds the key.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

#include "crypto/branch_texts.hpp"
#include "platform/result.hpp"

namespace farwick::remote {

// Each call opens the texts of one record in place: a sealed text that opens becomes its text,
// one that does not becomes kUnreadableText; plain texts and values of other kinds stay as they
// are. What was opened is kept, so a record read again and again (the prompt `send` follows, its
// progress growing chunk by chunk) opens each sealed text once.
class RecordOpener {
 public:
  explicit RecordOpener(const BranchTexts& texts) : texts_(texts) {}

  // A message: its text, its progress (text, step, each chunk) and its approval requests.
  void open_message(std::string_view conversation, std::string_view key, nlohmann::json& message);
  // A conversation's `messages` (an object, or an array when the database made one).
  void open_messages(std::string_view conversation, nlohmann::json& messages);
  // One approval request: decision, message, then, answers as any text; tool, details, plan and
  // questions (what a person reads before deciding) as BranchTexts::shown_for_decision, so with a
  // key a plain or missing one reads as kUnreadableText.
  void open_approval(std::string_view conversation, std::string_view message, std::string_view id,
                     nlohmann::json& request);
  // The `_computers` node: the project names each computer publishes.
  void open_computers(nlohmann::json& computers);

 private:
  void open_field(nlohmann::json& object, const char* name, std::string_view conversation, std::string_view message,
                  std::string_view field);
  void open_for_decision(nlohmann::json& object, const char* name, std::string_view conversation,
                         std::string_view message, std::string_view field);

  const BranchTexts& texts_;
  struct Opened {
    std::string value;
    std::string shown;
  };
  std::unordered_map<std::string, Opened> opened_;  // by place
};

// A new prompt with its text sealed at (conversation, message, "text").
Result<nlohmann::ordered_json> prompt_record_at(const BranchTexts& texts, std::string_view conversation,
                                                std::string_view message, std::string_view text);

// A decision on request `id` of a prompt, with the decision and a denial's message sealed at
// their places, written over the request's record as one update.
// With an allow: `then` (a plan's next mode) and `answers` (a question's, as JSON text), sealed too.
Result<nlohmann::ordered_json> decision_record_at(const BranchTexts& texts, std::string_view conversation,
                                                  std::string_view message, std::string_view id, bool allow,
                                                  std::string_view reason,
                                                  std::string_view then = {}, std::string_view answers = {});

}  // namespace farwick::remote
