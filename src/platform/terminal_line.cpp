/*
 * Asks for one line on the terminal, with the echo switched off around the read when the answer is
 * a secret.
 */
#include "platform/terminal_line.hpp"

#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace farwick {

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<std::string> read_terminal_line(std::string_view label, bool echo) {
  std::cerr << label << std::flush;
  termios old{};
  // Input from a pipe or file has no echo to switch off. The old settings are put back only if
  // tcgetattr filled them in.
  const bool quiet = !echo && stdin_is_terminal() && ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (quiet) {
    termios off = old;
    off.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &off);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (quiet) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    std::cerr << '\n';  // the Enter that was not echoed
  }
  if (!got) return std::nullopt;
  // A line that ended in CR LF still has its CR here.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace farwick
