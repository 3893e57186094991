// Questions for the terminal commands: asked on stderr, answered on stdin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/terminal_line.hpp"

namespace farwick {


// One line typed on stdin, without its line break; a terminal does not show it (a password, a
// pairing code). `label` goes to stderr first. Nothing at the end of input.
std::optional<std::string> ask_hidden_line(std::string_view label);

// True only for an answer that starts with y or Y; the end of input is no.
bool ask_yes(std::string_view question);

}  // namespace farwick
