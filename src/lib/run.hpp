#pragma once

#include "lib/front_end.hpp"
#include "platform/result.hpp"

namespace farwick {

// Runs the desktop until the program quits; fails without touching anything when no display can
// be opened (start-up then goes on headless).
using DesktopFrontEnd = Result<int> (*)(DesktopLaunch);

// The whole program: start-up on the main thread, then a front end until the user quits.
// `desktop` is nullptr in a build without the desktop.
int run(int argc, char** argv, DesktopFrontEnd desktop);

}  // namespace farwick
