#include "lib/terminal_question.hpp"

#include <iostream>
#include <string>

namespace farwick {

std::optional<std::string> ask_hidden_line(std::string_view label) { return read_terminal_line(label, false); }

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
