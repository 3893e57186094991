/*
 * Works out from sizes and times which part of a growing text is due to be written. The caller
 * asks chunk_due or summary_due, does the write, and reports it through chunk_tried or
 * summary_done; only those reports change the state. The text may only grow between calls, because
 * published_ and window_end_ are offsets into it.
 */
#include "daemon/cli/live_text_plan.hpp"

#include <algorithm>

namespace farwick {
namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// At most `bytes` of the start of `text`, ending on a character's end.
std::string_view head_of(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[end] is the first byte left out; while it is a continuation byte, the cut would split a
  // character.
  std::size_t end = bytes;
  while (end > 0 && continuation(text[end])) --end;
  return text.substr(0, end);
}

// The end of `text`: at most `chars` characters and `bytes` bytes, starting on a character.
std::string_view tail_of(std::string_view text, std::size_t chars, std::size_t bytes) {
  std::size_t start = text.size();
  std::size_t seen = 0;
  while (start > 0 && seen < chars) {
    std::size_t lead = start - 1;
    while (lead > 0 && continuation(text[lead])) --lead;
    // Tested before start moves, so a character that would exceed the byte limit is left out
    // whole, and a limit of 0 gives an empty window.
    if (text.size() - lead > bytes) break;
    start = lead;
    ++seen;
  }
  return text.substr(start);
}

}  // namespace

std::string_view LiveTextPlan::chunk_due(std::string_view text, Clock::time_point now) const {
  if (text.size() <= published_) return {};
  if (last_chunk_ && now < *last_chunk_ + pacing_.chunk_interval) return {};
  return head_of(text.substr(published_), kMaxChunkBytes);
}

void LiveTextPlan::chunk_tried(std::size_t bytes, bool landed, Clock::time_point at) {
  // A failed try starts the interval too, which paces the retries.
  last_chunk_ = at;
  if (!landed) return;
  published_ += bytes;
  ++chunks_;
}

std::optional<ProgressSummary> LiveTextPlan::summary_due(std::string_view text, std::string_view step,
                                                         Clock::time_point now) const {
  if (last_summary_ && now < *last_summary_ + pacing_.summary_interval) return std::nullopt;
  if (text.size() == summarized_size_ && step == summarized_step_) return std::nullopt;
  ProgressSummary s;
  s.step = std::string(step);
  s.step_changed = step != summarized_step_;
  // Half the text so far is the most all windows may hold together.
  const std::size_t budget = text.size() / 2 > window_bytes_ ? text.size() / 2 - window_bytes_ : 0;
  const std::string_view window = tail_of(text, kProgressTextChars, budget);
  const std::size_t unsent = text.size() - window_end_;
  // With 1000 bytes of text and 300 spent on earlier windows, the budget is 500 - 300 = 200. That
  // is under 256, so with more than 200 bytes unsent the text is left out and only the step goes.
  if (unsent > 0 && !window.empty() && window.size() >= std::min(kSummaryTextMinBytes, unsent)) {
    s.text = std::string(window);
  }
  return s;
}

// text_size must be the size summary_due saw; a later, larger one would count unseen text as
// summarized.
void LiveTextPlan::summary_done(const ProgressSummary& s, std::size_t text_size, Clock::time_point at) {
  last_summary_ = at;
  summarized_size_ = text_size;
  summarized_step_ = s.step;
  if (s.text) {
    window_end_ = text_size;
    window_bytes_ += s.text->size();
  }
}

LiveTextPlan::Clock::time_point LiveTextPlan::next_due(std::string_view text, std::string_view step) const {
  auto due = Clock::time_point::max();
  // time_point::min() stands for at once, as nothing was tried before.
  if (text.size() > published_) due = last_chunk_ ? *last_chunk_ + pacing_.chunk_interval : Clock::time_point::min();
  if (text.size() != summarized_size_ || step != summarized_step_) {
    due = std::min(due, last_summary_ ? *last_summary_ + pacing_.summary_interval : Clock::time_point::min());
  }
  return due;
}

}  // namespace farwick
