/*
 * Turns successive readings of one prompt message into just the text that is new since the last
 * reading. ProgressEcho remembers what it has shown (claim, text, step, whether the cursor is at a
 * line start), so one object must see the readings of one prompt in order. update compares through
 * newly_added, cleans through printable_text and passes its output through emit.
 */
#include "remote/progress_echo.hpp"

#include <algorithm>

#include "daemon/cli/progress_step.hpp"
#include "platform/branch_schema.hpp"
#include "platform/text.hpp"

namespace farwick::remote {
std::string newly_added(std::string_view before, std::string_view now, bool& lost) {
  lost = false;
  if (now.substr(0, before.size()) == before) return std::string(now.substr(before.size()));
  // The window moved on: the longest end of `before` that `now` starts with is old.
  const std::size_t from = before.size() > now.size() ? before.size() - now.size() : 0;
  // Longest tail first, skipping those longer than `now`; index 0 is the case tested above. With
  // "abcdef" and "defgh" the tail "def" matches and "gh" is new.
  for (std::size_t i = std::max<std::size_t>(from, 1); i < before.size(); ++i) {
    const std::string_view tail = before.substr(i);
    if (now.substr(0, tail.size()) == tail) return std::string(now.substr(tail.size()));
  }
  // The first text ever seen has nothing before it, so it is no loss.
  lost = !before.empty();
  return std::string(now);
}

std::string printable_text(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c == '\n' || c == '\t') {
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      continue;
    } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      ++i;  // a C1 control character (U+0080 to U+009F)
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Keeps at_line_start_ true to the output; text added to `out` without it would make end_line
// misjudge.
std::string ProgressEcho::emit(std::string text) {
  if (!text.empty()) at_line_start_ = text.back() == '\n';
  return text;
}

std::string ProgressEcho::end_line() { return emit(at_line_start_ ? "" : "\n"); }

std::string ProgressEcho::update(const nlohmann::json& prompt_message) {
  std::string out;
  const auto message = schema::read_message(prompt_message);
  if (!message) return out;
  if (!took_shown_) {
    if (const auto& by = message->claimed_by) {
      took_shown_ = true;
      std::string who = without_control_characters(by->host);
      if (who.empty()) who = without_control_characters(by->computer);
      out += end_line();
      out += emit("[taken by " + (who.empty() ? std::string("a computer") : who) + "]\n");
    }
  }
  if (!message->progress) return out;
  const schema::Progress& progress = *message->progress;
  // Chunks, once seen, are the text: when they go (the answer is written) the older `text` field
  // left behind holds only a part of what was shown.
  if (progress.live) live_seen_ = true;
  const bool text_usable = progress.live || !live_seen_;
  const std::string& text = progress.shown_text();
  const std::string step = without_control_characters(progress.step);
  if (text_usable && text != text_) {
    bool lost = false;
    std::string added = newly_added(text_, text, lost);
    // Kept raw, not as printed, because the next reading is compared raw.
    text_ = text;
    if (lost) {
      out += end_line();
      out += emit("[…]\n");
    }
    out += emit(printable_text(added));
  }
  if (step != step_) {
    // An empty step is remembered too, so the same step coming back later is shown again.
    step_ = step;
    if (!step.empty()) {
      out += end_line();
      out += emit("[" + step + "]\n");
    }
  }
  return out;
}

}  // namespace farwick::remote
