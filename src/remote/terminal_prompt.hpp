// Questions on the terminal: the label on stderr, the answer from stdin.
#pragma once

#include <optional>
#include <string>

namespace farwick::remote {

bool stdin_is_terminal();

// One line; with `echo` false a terminal does not show what is typed (the password).
// Nothing at end of input.
std::optional<std::string> ask_line(const char* label, bool echo);

}  // namespace farwick::remote
