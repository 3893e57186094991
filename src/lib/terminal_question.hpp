// A yes-or-no question for the terminal commands: asked on stderr, answered on stdin.
#pragma once

#include <string_view>

namespace farwick {

bool stdin_is_terminal();

// True only for an answer that starts with y or Y; the end of input is no.
bool ask_yes(std::string_view question);

}  // namespace farwick
