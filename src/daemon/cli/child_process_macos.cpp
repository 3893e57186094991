#include <sys/event.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/cli/child_platform.hpp"

namespace farwick::child_platform {

// Available since macOS 10.15.
int add_working_dir(posix_spawn_file_actions_t* actions, const char* dir) {
  return ::posix_spawn_file_actions_addchdir_np(actions, dir);
}

// A kqueue watching the process for NOTE_EXIT: the kqueue itself becomes readable when the
// event is pending. Registering fails (ESRCH) once the process is gone; the caller then polls.
int open_exit_watch(pid_t pid) {
  int kq = ::kqueue();
  if (kq < 0) return -1;
  ::fcntl(kq, F_SETFD, FD_CLOEXEC);
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(kq, &change, 1, nullptr, 0, nullptr) != 0) {
    const int err = errno;
    ::close(kq);
    errno = err;
    return -1;
  }
  return kq;
}

}  // namespace farwick::child_platform
