// Log lines go to standard output, one line per event, whole lines only.
#pragma once

#include <string_view>

namespace farwick {

void log_line(std::string_view line);

}  // namespace farwick
