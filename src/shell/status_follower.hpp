// Keeps something on the GTK thread in step with the status word (get_status).
#pragma once

#include <functional>
#include <string>

#include "lib/command_table.hpp"

namespace farwick {

// Asks get_status now and then every `interval_ms`; `on_word` runs on the GTK thread. An answer
// still outstanding is not asked for again.
void follow_status(CommandTable& commands, unsigned interval_ms, std::function<void(const std::string&)> on_word);

}  // namespace farwick
