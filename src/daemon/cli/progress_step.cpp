/*
 * Builds a short one-line label from a tool's name and its JSON input. Strings from outside pass
 * through without_control_characters and then cut, in that order, so removed characters do not use
 * up the length limit. A shell command is reduced to its first line before that, since cleaning
 * turns line breaks into spaces.
 */
#include "daemon/cli/progress_step.hpp"

#include "platform/json_member.hpp"
#include "platform/text.hpp"

namespace farwick {
namespace {

// Code point of the valid UTF-8 sequence at s[i] and its length.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // The mask keeps the lead byte's payload bits. For E2 80 A8, len is 3 and 0x7F >> 3 is 0x0F,
  // leaving 2; the next two bytes add 0 and 0x28, which makes U+2028.
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool removed(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Leading blank lines are skipped, so "\n  ls\npwd" gives "ls".
std::string first_line(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}

std::string cut(std::string_view clean) {
  clean = trim_unicode_space(clean);
  std::string_view kept = utf8_prefix(clean, kStepArgumentChars);
  std::string out(trim_unicode_space(kept));
  // Compared before the second trim, so the ellipsis appears only when characters were dropped,
  // not when a space was trimmed at the cut. It comes on top of the kStepArgumentChars limit.
  if (kept.size() < clean.size()) out += "\u2026";
  return out;
}

std::string argument(const nlohmann::json& input, const char* key, bool first_line_only = false) {
  const std::string* value = json_string(input, key);
  if (!value) return {};
  const std::string& raw = *value;
  return cut(without_control_characters(first_line_only ? first_line(raw) : raw));
}

}  // namespace

std::string without_control_characters(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    std::size_t len = 1;
    const char32_t c = decode(valid, i, len);
    if (c == '\n' || c == '\r' || c == '\t') {
      out += ' ';
    } else if (!removed(c)) {
      out.append(valid, i, len);
    }
    i += len;
  }
  return out;
}

std::string describe_tool_use(std::string_view name, const nlohmann::json& input) {
  // The cleaned name is for display; the comparisons below use the name as given.
  const std::string tool = cut(without_control_characters(name));
  if (tool.empty()) return "Using a tool";
  std::string arg;
  std::string prefix;
  if (name == "Bash") {
    prefix = "Running: ", arg = argument(input, "command", true);
  } else if (name == "Edit" || name == "Write" || name == "MultiEdit") {
    prefix = "Editing ", arg = argument(input, "file_path");
  } else if (name == "NotebookEdit") {
    prefix = "Editing ", arg = argument(input, "notebook_path");
  } else if (name == "Read") {
    prefix = "Reading ", arg = argument(input, "file_path");
  } else if (name == "Grep" || name == "Glob") {
    prefix = "Searching: ", arg = argument(input, "pattern");
  } else if (name == "WebFetch") {
    prefix = "Fetching ", arg = argument(input, "url");
  }
  // Reached for unknown tools, and for known ones whose argument is missing or is empty after
  // cleaning.
  if (arg.empty()) return "Using " + tool;
  return prefix + arg;
}

}  // namespace farwick
