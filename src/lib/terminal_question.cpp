#include "lib/terminal_question.hpp"

#include <unistd.h>

#include <iostream>
#include <string>

namespace farwick {

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

bool ask_yes(std::string_view question) {
  std::cerr << question << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) {
    std::cerr << "\n";
    return false;
  }
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

}  // namespace farwick
