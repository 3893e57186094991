// Questions on the terminal: the label on stderr, the answer from stdin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/async.hpp"
#include "platform/terminal_line.hpp"

namespace farwick::remote {

using farwick::stdin_is_terminal;

// One line; with `echo` false a terminal does not show what is typed (the password).
// Nothing at end of input.
std::optional<std::string> ask_line(const char* label, bool echo);

// "y" or "yes", in any case, with space around it: every other answer is a no.
bool means_yes(std::string_view answer);

// Lines typed on the terminal stdin is, read while the runtime goes on: waiting for one holds no
// thread and can be cancelled without taking anything from the terminal, and stdin stays as it is
// (blocking) for ask_line.
class TerminalLines {
 public:
  explicit TerminalLines(Executor ex);
  TerminalLines(const TerminalLines&) = delete;
  TerminalLines& operator=(const TerminalLines&) = delete;

  // The next line, without its line break; nothing at the end of input, when stdin cannot be
  // waited on, or when the wait is cancelled.
  Task<std::optional<std::string>> next();

 private:
  asio::posix::stream_descriptor in_;  // the terminal, opened again; closed when stdin is none
};

}  // namespace farwick::remote
