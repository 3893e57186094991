// The desktop front end: GTK main loop, control window with the web view, tray icon.
#pragma once

#include "lib/command_table.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace farwick {

struct DesktopLaunch {
  SharedState state;            // the managed state; the setup hook hands it to both loops
  CommandTable* commands = nullptr;
  Runtime* runtime = nullptr;
  bool automation = false;      // --automation: let WebKitWebDriver drive the control window
};

// Runs the GTK main loop on the calling (main) thread until the program quits.
// Fails without touching anything when no display can be opened.
Result<int> run_desktop(DesktopLaunch launch);

}  // namespace farwick
