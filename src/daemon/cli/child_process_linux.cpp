#include <sys/syscall.h>
#include <unistd.h>

#include "daemon/cli/child_platform.hpp"

namespace farwick::child_platform {

int add_working_dir(posix_spawn_file_actions_t* actions, const char* dir) {
  return ::posix_spawn_file_actions_addchdir_np(actions, dir);
}

// A pidfd: readable when the process exits, close-on-exec by default.
int open_exit_watch(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace farwick::child_platform
