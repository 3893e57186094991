// A headless start before the user has set Farwick up (a fresh install started by its service):
// it says what to run and waits, instead of running without a project or failing in a loop.
#pragma once

#include "state/app_state.hpp"

namespace farwick {

// Returns at once when the settings in force can reach the services (and, with `need_session`,
// a saved sign-in exists). Otherwise logs "Run `farwick setup`" (or "`farwick login`"), then
// looks again every 2 s until they are there, and puts the settings then found in force.
// False when SIGINT or SIGTERM came first (the caller ends with status 0). The stop signals must
// be blocked in every thread; they are taken on the calling thread while it waits.
bool wait_until_set_up(SharedState state, bool need_session);

}  // namespace farwick
