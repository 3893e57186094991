// One line typed on the terminal: the label on stderr, the answer from stdin. Shared by farwick's
// questions and farwick-remote's, so both hide a secret the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace farwick {

bool stdin_is_terminal();

// One line without its line break; with `echo` false a terminal does not show what is typed (a
// password, a pairing code), and the Enter it did not show is written after it. Nothing at the end
// of input.
std::optional<std::string> read_terminal_line(std::string_view label, bool echo);

}  // namespace farwick
