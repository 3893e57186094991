// --automation: lets WebKitWebDriver drive the control window's own web view.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/control_window.hpp"

namespace farwick {

// Must run before any web view of `context` exists. `window` is read only when a session starts,
// so it may still be empty now; it must stay where it is for the life of the process.
void allow_automation(WebKitWebContext* context, ControlWindow* window);

}  // namespace farwick
