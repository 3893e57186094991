// The session transcript readers: never crash on any bytes, and the history read backwards page by
// page holds exactly the turns of the lines read forwards, each once and in order.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/sessions/session_history.hpp"
#include "daemon/sessions/transcript_line.hpp"
#include "daemon/sessions/transcript_summary.hpp"

using namespace farwick::sessions;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<HistoryTurn> forward;
  std::size_t lines = 0;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    if (line.empty()) continue;
    ++lines;
    if (!may_hold_turns(line)) continue;
    if (auto parsed = parse_transcript_line(line)) forward.insert(forward.end(), parsed->turns.begin(), parsed->turns.end());
  }
  const TranscriptSummary summary = summarize_transcript_text(text);
  if (summary.prompts > lines || summary.scanned > text.size()) std::abort();

  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("farwick-fuzz-transcript-" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
  std::vector<HistoryTurn> backward;
  std::optional<std::uint64_t> before;
  for (int pages = 0;; ++pages) {
    auto page = read_history(file, 2, before);
    if (!page || pages > 100000) std::abort();
    backward.insert(backward.begin(), page->turns.begin(), page->turns.end());
    if (!page->earlier) break;
    if (before && *page->earlier >= *before) std::abort();  // every page moves towards the start
    before = page->earlier;
  }
  if (backward != forward) std::abort();
  return 0;
}
