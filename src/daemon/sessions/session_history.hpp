// The last turns of a session as the person saw them at the desk, read from the transcript's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "daemon/sessions/transcript_line.hpp"
#include "platform/result.hpp"

namespace farwick::sessions {

inline constexpr std::size_t kHistoryPrompts = 30;
// A page never holds more items than this, however many tool steps its turns took.
inline constexpr std::size_t kHistoryItems = 600;

struct HistoryPage {
  std::vector<HistoryTurn> turns;          // oldest first
  std::optional<std::uint64_t> earlier;    // `before` for the page before this one; none at the start
};

// The turns of the last `prompts` prompts before byte `before` (the file's end when not given):
// each prompt with the answers and tool steps after it. Io when the file cannot be read.
Result<HistoryPage> read_history(const std::filesystem::path& file, std::size_t prompts = kHistoryPrompts,
                                 std::optional<std::uint64_t> before = {});

}  // namespace farwick::sessions
