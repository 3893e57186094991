// What start-up hands a front end. The desktop front end lives in src/shell and is handed to
// start-up as a function (see run.hpp), so nothing here depends on it.
#pragma once

#include <functional>

#include "lib/command_table.hpp"
#include "platform/runtime.hpp"

namespace farwick {

struct DesktopLaunch {
  SharedState state;
  CommandTable* commands = nullptr;
  Runtime* runtime = nullptr;
  bool automation = false;            // --automation: let WebKitWebDriver drive the control window
  std::function<void()> start_loops;  // starts the relay and the update check once the shell is set up
};

}  // namespace farwick
