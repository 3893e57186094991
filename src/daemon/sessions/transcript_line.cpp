/*
 * Turns a transcript line into the items a history shows. may_hold_turns() is a cheap look at the
 * raw bytes that a reader can do first; parse_transcript_line() then parses the JSON, drops lines
 * that are not the conversation and hands the message's content to add_turns(), which joins texts
 * and asks tool_step() for the tool lines. String fields are read through string_at(), so a
 * missing or mistyped one reads as absent instead of throwing.
 */
#include "daemon/sessions/transcript_line.hpp"

#include <nlohmann/json.hpp>

#include "platform/text.hpp"

namespace farwick::sessions {
namespace {

using json = nlohmann::json;

// The pointer goes into `object` and is good only while that lives unchanged.
const std::string* string_at(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string cut(std::string_view text, std::size_t characters) {
  // The ellipsis comes on top of `characters`, and is there only when something was cut.
  const std::string_view kept = utf8_prefix(text, characters);
  return kept.size() == text.size() ? std::string(text) : std::string(kept) + "…";
}

std::string first_line(std::string_view text) {
  // Trimmed first, so a text that opens with blank lines still gives its first line with words.
  text = trim_unicode_space(text);
  return std::string(text.substr(0, text.find('\n')));
}

// One line per tool step, as a person would say what happened.
std::string tool_step(const json& block) {
  const std::string* name = string_at(block, "name");
  const std::string tool = name ? *name : "a tool";
  // Has to outlive `input`, which may refer to it.
  const json empty = json::object();
  auto input_it = block.find("input");
  const json& input = input_it != block.end() && input_it->is_object() ? *input_it : empty;
  auto with = [&](const char* verb, const char* field) -> std::optional<std::string> {
    if (const std::string* value = string_at(input, field)) return std::string(verb) + ": " + first_line(*value);
    return std::nullopt;
  };
  std::optional<std::string> line;
  if (tool == "Bash") line = with("Ran", "command");
  else if (tool == "Edit" || tool == "MultiEdit") line = with("Edited", "file_path");
  else if (tool == "NotebookEdit") line = with("Edited", "notebook_path");
  else if (tool == "Write") line = with("Wrote", "file_path");
  else if (tool == "Read") line = with("Read", "file_path");
  else if (tool == "Grep" || tool == "Glob") line = with("Searched", "pattern");
  else if (tool == "WebFetch") line = with("Fetched", "url");
  else if (tool == "WebSearch") line = with("Searched the web", "query");
  else if (tool == "Task" || tool == "Agent") line = with("Asked an agent", "description");
  // A tool not listed, or one without the expected string field, becomes `Used <name>`.
  return cut(line ? *line : "Used " + tool, 200);
}

// The texts of a message's content: a string, or the blocks a person reads.
void add_turns(const json& content, HistoryTurn::Kind text_kind, const std::string& at, std::vector<HistoryTurn>& out) {
  if (content.is_string()) {
    const std::string_view text = trim_unicode_space(content.get_ref<const std::string&>());
    if (!text.empty()) out.push_back({text_kind, cut(text, kLongestHistoryText), at});
    return;
  }
  if (!content.is_array()) return;
  std::string text;
  bool image = false;
  // Ends the text gathered so far as one turn. It runs before each tool step and once at the end,
  // which keeps the order: text A, text B, a tool step, text C give `A\n\nB`, the step, `C`.
  // Pictures add one mark after the text, however many there are.
  auto flush = [&] {
    std::string_view shown = trim_unicode_space(text);
    std::string whole(shown);
    if (image) whole += whole.empty() ? "[picture]" : "\n[picture]";
    if (!whole.empty()) out.push_back({text_kind, cut(whole, kLongestHistoryText), at});
    text.clear();
    image = false;
  };
  for (const json& block : content) {
    const std::string* type = string_at(block, "type");
    if (!type) continue;
    if (*type == "text") {
      if (const std::string* t = string_at(block, "text")) {
        if (!text.empty()) text += "\n\n";
        text += *t;
      }
    } else if (*type == "image") {
      image = true;
    } else if (*type == "tool_use") {
      flush();
      out.push_back({HistoryTurn::Kind::Tool, tool_step(block), at});
    }
    // tool_result, thinking and blocks of newer versions are not what a person read.
  }
  flush();
}

}  // namespace

std::optional<TranscriptLine> parse_transcript_line(std::string_view line) {
  if (line.size() > kLongestTranscriptLine) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which is not an object.
  const json doc = json::parse(line, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const std::string* type = string_at(doc, "type");
  if (!type) return std::nullopt;
  TranscriptLine out;
  out.type = *type;
  // Read before the returns below, so a subagent's or a note's line still gives its folder.
  if (const std::string* cwd = string_at(doc, "cwd")) out.cwd = *cwd;
  if (out.type == "custom-title") {
    if (const std::string* title = string_at(doc, "customTitle")) out.custom_title = cut(first_line(*title), 200);
    return out;
  }
  if (out.type != "user" && out.type != "assistant") return out;
  // Subagents' lines and the CLI's own notes are not the conversation a person had.
  if (auto side = doc.find("isSidechain"); side != doc.end() && side->is_boolean() && side->get<bool>()) return out;
  // Nor is the summary the CLI writes in a person's place when it compacts a long session.
  for (const char* flag : {"isMeta", "isCompactSummary"}) {
    if (auto f = doc.find(flag); f != doc.end() && f->is_boolean() && f->get<bool>()) return out;
  }
  auto message = doc.find("message");
  if (message == doc.end() || !message->is_object()) return out;
  auto content = message->find("content");
  if (content == message->end()) return out;
  const std::string* at = string_at(doc, "timestamp");
  const std::string when = at ? *at : std::string();
  if (out.type == "user") {
    // A user line of only tool results is the CLI answering the model, not a person typing.
    add_turns(*content, HistoryTurn::Kind::Prompt, when, out.turns);
    // add_turns() makes Tool items whatever the role; in a user line they go, leaving prompts.
    std::erase_if(out.turns, [](const HistoryTurn& t) { return t.kind == HistoryTurn::Kind::Tool; });
  } else {
    add_turns(*content, HistoryTurn::Kind::Answer, when, out.turns);
  }
  return out;
}

bool may_hold_turns(std::string_view line) {
  const std::string_view head = line.substr(0, 4096);
  // The needles hold no space after the colon, so they match compact JSON only. Text a person
  // typed cannot match, as quotes inside a JSON string are escaped.
  auto has = [](std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; };
  if (has(head, "\"isSidechain\":true")) return false;
  if (has(head, "\"type\":\"assistant\"")) return true;
  // A user line of tool results names them at the start of its content.
  return has(head, "\"type\":\"user\"") && !has(line.substr(0, 64 * 1024), "\"type\":\"tool_result\"");
}

// Unlike cut(), this adds no ellipsis; a blank prompt gives an empty title.
std::string title_of_prompt(std::string_view prompt) {
  const std::string line = first_line(prompt);
  return std::string(utf8_prefix(line, 80));
}

}  // namespace farwick::sessions
