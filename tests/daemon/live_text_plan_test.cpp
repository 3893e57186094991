// LiveTextPlan: when the text so far and the step are published, over a clock the test moves.
#include "daemon/cli/live_text_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace farwick {
namespace {

using namespace std::chrono_literals;
using Clock = LiveTextPlan::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1h;

// A run's text arriving in equal pieces, the plan asked at every piece and every millisecond
// between, every write landing at once: what would be written, and when.
struct Published {
  std::vector<std::pair<Clock::time_point, std::string>> chunks;
  std::vector<std::pair<Clock::time_point, ProgressSummary>> summaries;
  std::size_t most_window_bytes_over_half = 0;  // > 0: the `text` windows outgrew half the text
  std::size_t window_bytes = 0;
};

Published publish(const std::string& text, std::size_t pieces, std::chrono::milliseconds over, const std::string& step = "") {
  LiveTextPlan plan;
  Published out;
  std::string so_far;
  const auto end = t0 + over + 2s;  // and a while after the last piece, so what waits goes out
  std::size_t given = 0;
  for (auto now = t0; now <= end; now += 1ms) {
    while (given < pieces && now >= t0 + over * given / pieces) {
      so_far = text.substr(0, text.size() * (given + 1) / pieces);
      ++given;
    }
    const std::string shown_step = given ? step : "";
    for (;;) {
      if (auto chunk = plan.chunk_due(so_far, now); !chunk.empty()) {
        out.chunks.emplace_back(now, std::string(chunk));
        plan.chunk_tried(chunk.size(), true, now);
      } else if (auto s = plan.summary_due(so_far, shown_step, now)) {
        plan.summary_done(*s, so_far.size(), now);
        if (s->text) out.window_bytes += s->text->size();
        if (out.window_bytes > so_far.size() / 2) out.most_window_bytes_over_half = out.window_bytes;
        out.summaries.emplace_back(now, std::move(*s));
      } else {
        EXPECT_GT(plan.next_due(so_far, shown_step), now);
        break;
      }
    }
  }
  return out;
}

std::string words(std::size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += "caf\u00e9 and more words. ";
  s.resize(bytes);
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0xC0) s.pop_back();  // no cut character
  return s;
}

TEST(LiveTextPlan, PublishesEveryByteOnceAtItsPace) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t pieces;
    std::chrono::milliseconds over;
  };
  const std::vector<Case> cases = {
      {"a long answer written quickly", words(100 * 1024), 2000, 10s},
      {"a short answer written slowly", words(2000), 40, 60s},
      {"one piece", words(300), 1, 0ms},
      {"one piece larger than a chunk", words(kMaxChunkBytes * 2 + 10), 1, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Published p = publish(c.text, c.pieces, c.over, "Running: npm test");
    ASSERT_FALSE(p.chunks.empty());
    EXPECT_EQ(p.chunks.front().first, t0) << "the first words go out at once";
    std::string joined;
    for (std::size_t i = 0; i < p.chunks.size(); ++i) {
      joined += p.chunks[i].second;
      EXPECT_LE(p.chunks[i].second.size(), kMaxChunkBytes);
      if (i > 0) {
        EXPECT_GE(p.chunks[i].first - p.chunks[i - 1].first, 250ms) << i;
      }
    }
    EXPECT_EQ(joined, c.text);
    for (std::size_t i = 1; i < p.summaries.size(); ++i) EXPECT_GE(p.summaries[i].first - p.summaries[i - 1].first, 1s);
    EXPECT_EQ(p.most_window_bytes_over_half, 0u) << "the text field holds at most half the text in all";
    ASSERT_FALSE(p.summaries.empty());
    EXPECT_TRUE(p.summaries.front().second.step_changed);
    EXPECT_EQ(p.summaries.back().second.step, "Running: npm test");
  }
}

TEST(LiveTextPlan, TextFieldShowsTheNewestPartWhenItsShareAllows) {
  // Quickly: the window is the last 4000 characters, once a second, as before chunks.
  const Published quick = publish(words(100 * 1024), 2000, 10s);
  std::size_t windows = 0;
  for (const auto& [at, s] : quick.summaries) {
    if (!s.text) continue;
    ++windows;
    EXPECT_LE(s.text->size(), 4000u * 2);
  }
  EXPECT_GE(windows, 8u);
  // A few hundred bytes: no window at all (it could only be the whole text again).
  const Published tiny = publish(words(300), 10, 5s);
  for (const auto& [at, s] : tiny.summaries) EXPECT_FALSE(s.text);
}

TEST(LiveTextPlan, AFailedChunkIsTriedAgainUnderItsNumber) {
  LiveTextPlan plan;
  auto s = plan.summary_due("Hello", "", t0);
  ASSERT_TRUE(s);
  plan.summary_done(*s, 5, t0);
  EXPECT_EQ(plan.chunk_due("Hello", t0), "Hello");
  plan.chunk_tried(5, false, t0);
  EXPECT_EQ(plan.chunk_number(), 0u);
  EXPECT_TRUE(plan.chunk_due("Hello, wo", t0 + 100ms).empty()) << "not at once: the database may be down";
  EXPECT_EQ(plan.next_due("Hello, wo", ""), t0 + 250ms);
  EXPECT_EQ(plan.chunk_due("Hello, wo", t0 + 250ms), "Hello, wo");
  plan.chunk_tried(9, true, t0 + 250ms);
  EXPECT_EQ(plan.chunk_number(), 1u);
  EXPECT_EQ(plan.published(), 9u);
  EXPECT_EQ(plan.next_due("Hello, wo", ""), t0 + 1s) << "the summary of the new text, a second after the last";
  EXPECT_FALSE(plan.summary_due("Hello, wo", "", t0 + 999ms));
  s = plan.summary_due("Hello, wo", "", t0 + 1s);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->text) << "nine bytes: the text field would only repeat them";
  EXPECT_FALSE(s->step_changed);
  plan.summary_done(*s, 9, t0 + 1s);
  EXPECT_EQ(plan.next_due("Hello, wo", ""), Clock::time_point::max()) << "nothing waits";
}

}  // namespace
}  // namespace farwick
