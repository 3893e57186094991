// Work for the GTK main thread, handed over from any thread (runtime threads included).
#pragma once

#include <functional>

namespace farwick {

// Queues `work` to run once on the GTK main loop; returns at once.
void on_gtk_thread(std::function<void()> work);

}  // namespace farwick
