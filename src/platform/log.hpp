// Log lines go to standard output, one line per event, whole lines only. Every line starts with
// a bracketed tag naming its part: "[daemon] …", "[page] …".
#pragma once

#include <string>
#include <string_view>

namespace farwick {

// Writes one line; text from outside (prompts, replies, file names) is shown through
// log_safe_text, so it can never start a line of its own or drive the terminal.
void log_line(std::string_view line);

// The text with every control character escaped: C0 controls and DEL as "\n", "\r", "\t" or
// "\xHH"; C1 controls, the line and paragraph separators and the marks that reorder text as
// "\uXXXX". Bytes that are not UTF-8 become U+FFFD. Backslashes are left as they are.
std::string log_safe_text(std::string_view text);

// The same escapes for a text shown on several lines (a command on a phone): line breaks and tabs
// stay as they are.
std::string screen_safe_text(std::string_view text);

}  // namespace farwick
