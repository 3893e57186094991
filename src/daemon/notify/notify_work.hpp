// The pushes in flight, process-wide: each runs on a strand of its own, detached from the run that
// started it, and every one can be cancelled. The relay's stop lets them finish for a short while
// (an interrupted run's notification goes out on the way down), then cancels the rest.
#pragma once

#include <chrono>

#include "platform/async.hpp"

namespace farwick {

// Runs `task` on a strand of `executor`, counted until it ends.
void spawn_notification_work(Executor executor, Task<> task);

// Waits (blocking: never on a runtime thread) up to `grace` for the work in flight to end, then
// cancels what is left (and what it starts meanwhile) and waits up to `bound` for it. True when
// none is left.
bool finish_notification_work(std::chrono::milliseconds grace, std::chrono::milliseconds bound);

// Cancels the work in flight without waiting (for a stop that runs on the runtime).
void cancel_notification_work();

}  // namespace farwick
