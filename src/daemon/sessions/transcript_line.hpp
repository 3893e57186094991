// One line of a `claude` session transcript (JSON Lines under <config>/projects/<folder>/), read
// leniently: the CLI adds line types and fields with every version, so what is not understood is
// passed over and never taken for something a person saw.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace farwick::sessions {

// What a person saw at the desk, one item each.
struct HistoryTurn {
  enum class Kind { Prompt, Answer, Tool };
  Kind kind = Kind::Answer;
  std::string text;  // a prompt or answer text, or one line for a tool step ("Ran: npm test")
  std::string at;    // the line's timestamp (ISO 8601) as written, or empty

  bool operator==(const HistoryTurn&) const = default;
};

struct TranscriptLine {
  std::string type;          // "user", "assistant", "custom-title", …
  std::string cwd;           // empty when the line has none
  std::string custom_title;  // of a "custom-title" line
  std::vector<HistoryTurn> turns;  // empty for lines no person reads (tool results, sidechains, …)
};

// Lines longer than this are passed over unread (a pasted image or a huge tool result).
inline constexpr std::size_t kLongestTranscriptLine = 4 * 1024 * 1024;
// A text shown in the history is cut to this many characters.
inline constexpr std::size_t kLongestHistoryText = 8000;

// The line, or nothing when it is not a JSON object with a string `type`. Fields of the wrong type
// are taken as absent.
std::optional<TranscriptLine> parse_transcript_line(std::string_view line);

// Whether a line can hold what a person saw, looking only at its first bytes (the CLI writes
// `type` and `isSidechain` before `message`): a false answer saves parsing a long line of tool
// output or request data. A true one still needs parse_transcript_line.
bool may_hold_turns(std::string_view line);

// The first line of a prompt, at most 80 characters: a session's title when it has no name.
std::string title_of_prompt(std::string_view prompt);

}  // namespace farwick::sessions
