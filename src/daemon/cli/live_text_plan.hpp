// When a running prompt's text so far is published, and what: new text as appended chunks (the
// first at once, later ones at most every chunk interval), and the older whole-record fields
// (text, step) at most every summary interval. Pure bookkeeping over the reader's text and step
// and a time the caller passes in, so the pacing is tested without a clock.
//
// What it writes stays near the answer's size: the chunks hold each byte once, and the `text`
// field (for clients that read only it) holds the newest part of the text, never more in all than
// half the text so far. A client that reads only `text` sees the newest part, not every byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace farwick {

// One chunk carries at most this much; more text waits for the next one (right after).
inline constexpr std::size_t kMaxChunkBytes = std::size_t{1} << 20;
// The `text` field's window is at most this many characters (its end) ...
inline constexpr std::size_t kProgressTextChars = 4000;
// ... and is written only when it holds at least this many bytes or all text since the last one.
inline constexpr std::size_t kSummaryTextMinBytes = 256;

struct LiveTextPacing {
  std::chrono::milliseconds chunk_interval{250};
  std::chrono::milliseconds summary_interval{1000};
};

// The whole-record fields to write: `text` only when its window moved on.
struct ProgressSummary {
  std::optional<std::string> text;
  std::string step;
  bool step_changed = false;
};

class LiveTextPlan {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LiveTextPlan(LiveTextPacing pacing = {}) : pacing_(pacing) {}

  // The next chunk if one is due at `now`: text not yet published, whole characters. Empty if none.
  std::string_view chunk_due(std::string_view text, Clock::time_point now) const;
  // The chunk given by chunk_due was tried at `at`; `landed`: it is in the database.
  void chunk_tried(std::size_t bytes, bool landed, Clock::time_point at);
  // The number of the next chunk (a failed one is written again under the same number).
  std::uint64_t chunk_number() const { return chunks_; }
  std::size_t published() const { return published_; }

  // The summary if one is due at `now`: the text or the step changed since the last one.
  std::optional<ProgressSummary> summary_due(std::string_view text, std::string_view step, Clock::time_point now) const;
  void summary_done(const ProgressSummary& s, std::size_t text_size, Clock::time_point at);

  // When chunk_due or summary_due may next give something, with no change of text or step;
  // time_point::max() when nothing waits.
  Clock::time_point next_due(std::string_view text, std::string_view step) const;

 private:
  LiveTextPacing pacing_;
  std::size_t published_ = 0;
  std::uint64_t chunks_ = 0;
  std::optional<Clock::time_point> last_chunk_;
  std::optional<Clock::time_point> last_summary_;
  std::size_t summarized_size_ = 0;  // text size at the last summary
  std::string summarized_step_;
  std::size_t window_end_ = 0;       // text size when the `text` field was last written
  std::size_t window_bytes_ = 0;     // all bytes written to the `text` field so far
};

}  // namespace farwick
