// The parts of starting and awaiting a child that each platform does its own way.
#pragma once

#include <spawn.h>
#include <sys/types.h>

namespace farwick::child_platform {

// Adds "change to this folder" to the actions the child runs before the program starts.
// Returns 0 or an errno value.
int add_working_dir(posix_spawn_file_actions_t* actions, const char* dir);

// A descriptor that becomes readable once the child has exited, without reaping it; the caller
// closes it. -1 (errno set) when the platform cannot give one: the caller then polls instead.
int open_exit_watch(pid_t pid);

}  // namespace farwick::child_platform
