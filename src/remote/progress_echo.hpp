// What `farwick-remote send` shows on stderr while the relay works on a prompt: the computer that
// took it, each new step on a line of its own, and the answer's text as it grows.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace farwick::remote {

class ProgressEcho {
 public:
  // The text to print for the prompt message as it reads now ({status, claimedBy, progress}); empty
  // when nothing new shows. The text so far is the progress's chunks joined; from a relay that
  // writes none, `progress.text`, which holds only the end of the text so far, so when its start
  // moved on, only the part after the overlap is new.
  std::string update(const nlohmann::json& prompt_message);

  // A line break when the last text printed did not end in one, so what follows starts a line.
  std::string end_line();

 private:
  std::string emit(std::string text);

  bool took_shown_ = false;
  std::string text_;  // the text so far as last shown
  bool live_seen_ = false;  // the progress had chunks
  std::string step_;
  bool at_line_start_ = true;
};

// The part of `now` that follows `before`: all of `now` past the longest end of `before` that
// `now` starts with. `lost` is set when they do not overlap at all (something in between was missed).
std::string newly_added(std::string_view before, std::string_view now, bool& lost);

// `text` without the control characters a terminal would act on (escape sequences, C1 codes,
// carriage returns); line breaks and tabs stay.
std::string printable_text(std::string_view text);

}  // namespace farwick::remote
