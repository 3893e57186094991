/*
 * Builds the text a person reads before deciding on a tool use. summary() picks a layout by tool
 * name and falls back to shortened JSON when the expected fields are missing or of another type.
 * The layouts share a few helpers that split text into lines, cut it at a character limit and note
 * how much was left out. The finished text is made safe for the screen as the last step, so the
 * limits count the characters of the raw input, before any escaping.
 */
#include "daemon/approvals/details.hpp"

#include <algorithm>
#include <vector>

#include "platform/log.hpp"
#include "platform/text.hpp"

namespace farwick {
namespace {

using json = nlohmann::json;

constexpr std::size_t kCommandChars = 4000;  // a command is shown whole unless it is very long
constexpr std::size_t kJsonChars = 300;
constexpr std::size_t kLineChars = 200;
constexpr std::size_t kFirstLines = 10;      // of a written file
constexpr std::size_t kDiffLines = 12;       // per side of one edit
constexpr std::size_t kMultiEditLines = 40;  // over all edits of a MultiEdit

// Characters (code points; a byte that is not UTF-8 counts as one).
std::size_t chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    const std::size_t len = utf8_sequence_at(text, i);
    // A length of 0 marks a byte that starts no valid sequence; stepping over it keeps the loop
    // moving.
    i += len == 0 ? 1 : len;
  }
  return n;
}

// One left-out line gives "… (1 more line)", three give "… (3 more lines)".
std::string more(std::size_t n, const char* what) {
  return "… (" + std::to_string(n) + " more " + what + (n == 1 ? ")" : "s)");
}

// The first `limit` characters, with a note of how many more there were.
std::string cut(std::string_view text, std::size_t limit) {
  // The limit counts characters, not bytes, so a multi-byte character is not split. With a limit
  // of 200, a line of 210 characters keeps 200 and ends in "… (10 more characters)".
  const std::string_view head = utf8_prefix(text, limit);
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + more(chars(text.substr(head.size())), "character");
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  // A final line break ends the last line and does not start another: "a\nb\n" is two lines, and
  // "\n" alone is one empty line. The views point into the caller's text, which must outlive them.
  if (text.back() == '\n') text.remove_suffix(1);
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The first `limit` lines, each prefixed and cut to one screen line, with a note of the rest.
void add_lines(std::string& out, std::string_view text, std::string_view prefix, std::size_t limit) {
  const auto lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size() && i < limit; ++i) {
    out += '\n';
    out += prefix;
    out += cut(lines[i], kLineChars);
  }
  if (lines.size() > limit) out += "\n" + more(lines.size() - limit, "line");
}

// The pointer goes into `input` and is valid as long as that is unchanged; null stands for a
// missing field as well as for one that is not a string.
const std::string* text_field(const json& input, const char* key) {
  auto it = input.find(key);
  return it != input.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Without the replace handler, dump() throws on a string that is not valid UTF-8.
std::string as_json(const json& input) {
  return cut(input.dump(-1, ' ', false, json::error_handler_t::replace), kJsonChars);
}

// One edit as removed and added lines.
void add_diff(std::string& out, const std::string& old_text, const std::string& new_text, bool every) {
  if (every) out += "\n(every occurrence)";
  add_lines(out, old_text, "- ", kDiffLines);
  add_lines(out, new_text, "+ ", kDiffLines);
}

std::string summary(std::string_view tool, const json& input) {
  if (!input.is_object()) return as_json(input);
  if (tool == "Bash") {
    if (auto* command = text_field(input, "command")) return cut(*command, kCommandChars);
  } else if (tool == "WebFetch") {
    if (auto* url = text_field(input, "url")) return cut(*url, kCommandChars);
  } else if (tool == "Write") {
    auto* path = text_field(input, "file_path");
    auto* content = text_field(input, "content");
    if (path && content) {
      std::string out = cut(*path, kLineChars);
      add_lines(out, *content, "", kFirstLines);
      return out;
    }
  } else if (tool == "NotebookEdit") {
    auto* path = text_field(input, "notebook_path");
    auto* source = text_field(input, "new_source");
    // The path alone is enough here, as the source and the mode are added when present.
    if (path) {
      std::string out = cut(*path, kLineChars);
      if (auto* mode = text_field(input, "edit_mode")) out += " (" + cut(*mode, kLineChars) + ")";
      if (source) add_lines(out, *source, "", kFirstLines);
      return out;
    }
  } else if (tool == "Edit") {
    auto* path = text_field(input, "file_path");
    auto* old_text = text_field(input, "old_string");
    auto* new_text = text_field(input, "new_string");
    if (path && old_text && new_text) {
      std::string out = cut(*path, kLineChars);
      auto every = input.find("replace_all");
      // The type is checked before get<bool>(), which throws on a value that is not a boolean.
      add_diff(out, *old_text, *new_text, every != input.end() && every->is_boolean() && every->get<bool>());
      return out;
    }
  } else if (tool == "MultiEdit") {
    auto* path = text_field(input, "file_path");
    auto edits = input.find("edits");
    if (path && edits != input.end() && edits->is_array()) {
      std::string out = cut(*path, kLineChars);
      std::size_t shown_edits = 0;
      for (const auto& edit : *edits) {
        auto* old_text = edit.is_object() ? text_field(edit, "old_string") : nullptr;
        auto* new_text = edit.is_object() ? text_field(edit, "new_string") : nullptr;
        // One edit that cannot be read gives up the diff built so far and shows the raw input
        // instead.
        if (!old_text || !new_text) return as_json(input);
        // Checked between edits, so a started edit is finished: at 39 line breaks one more still
        // goes in, at 40 the loop ends.
        if (std::count(out.begin(), out.end(), '\n') >= static_cast<long>(kMultiEditLines)) break;
        // add_diff begins with a line break of its own, so this one leaves an empty line between
        // two edits.
        if (shown_edits > 0) out += '\n';
        auto every = edit.find("replace_all");
        add_diff(out, *old_text, *new_text, every != edit.end() && every->is_boolean() && every->get<bool>());
        ++shown_edits;
      }
      // Five edits with three shown end in "… (2 more edits)".
      if (shown_edits < edits->size()) {
        out += "\n" + more(edits->size() - shown_edits, "edit");
      }
      return out;
    }
  }
  return as_json(input);
}

}  // namespace

std::string approval_details(std::string_view tool, const json& input) { return screen_safe_text(summary(tool, input)); }

}  // namespace farwick
