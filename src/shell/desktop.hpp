// The desktop front end: GTK main loop, control window with the web view, tray icon.
#pragma once

#include "lib/front_end.hpp"
#include "platform/result.hpp"

namespace farwick {

// Runs the GTK main loop on the calling (main) thread until the program quits.
// Fails without touching anything when no display can be opened.
Result<int> run_desktop(DesktopLaunch launch);

}  // namespace farwick
