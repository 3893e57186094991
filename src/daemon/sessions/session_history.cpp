#include "daemon/sessions/session_history.hpp"

#include <algorithm>

#include "daemon/sessions/transcript_tail.hpp"

namespace farwick::sessions {

Result<HistoryPage> read_history(const std::filesystem::path& file, std::size_t prompts,
                                 std::optional<std::uint64_t> before) {
  auto tail = TranscriptTail::open(file, before);
  if (!tail) return tail.failure();
  HistoryPage page;
  std::size_t seen = 0;
  for (;;) {
    auto line = tail->previous(kLongestTranscriptLine);
    if (!line) return line.failure();
    if (!*line) break;  // the start of the session
    if (!may_hold_turns(**line)) continue;
    auto parsed = parse_transcript_line(**line);
    if (!parsed || parsed->turns.empty()) continue;
    for (auto it = parsed->turns.rbegin(); it != parsed->turns.rend(); ++it) {
      if (it->kind == HistoryTurn::Kind::Prompt) ++seen;
      page.turns.push_back(std::move(*it));
    }
    if (seen >= prompts || page.turns.size() >= kHistoryItems) {
      if (tail->offset() > 0) page.earlier = tail->offset();
      break;
    }
  }
  std::reverse(page.turns.begin(), page.turns.end());
  return page;
}

}  // namespace farwick::sessions
