// A helper program started by a test: posix_spawn in a process group of its own, optional
// stdout pipe, and a stop that ends the whole group (SIGTERM, then SIGKILL after a grace period)
// and reaps the leader, so no process outlives the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace farwick::testing {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the program; looked up along PATH when it has no '/'
  std::string cwd;                // empty: the test's own
  // Changes to the test's environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  bool capture_stdout = false;  // a pipe that read_line_until() reads; otherwise stdout goes to log_file
  std::string log_file;         // stderr (and stdout unless captured) is appended here; empty: /dev/null
  // Gives the child a pipe as stdin whose write end only this object holds: the child sees end
  // of input when the test process goes away, however it ends (helpers can exit on it).
  bool stdin_pipe = false;
  // When not -1 (and no stdin_pipe): the child's stdin is this descriptor (e.g. a pty's slave end);
  // the caller keeps it open as long as it needs to.
  int stdin_fd = -1;
};

class Child {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit Child(ChildOptions options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Reads stdout lines until one satisfies `match` (returned) or until end of output or the
  // deadline (nullopt). Lines that do not match are kept in `seen` when given.
  std::optional<std::string> read_line_until(const std::function<bool(const std::string&)>& match,
                                             std::chrono::milliseconds deadline,
                                             std::vector<std::string>* seen = nullptr);

  // True while the leader has not exited.
  bool running() const;

  // Ends the process group: SIGTERM to the group, SIGKILL to it after `grace`, waits until no
  // member is left and reaps the leader. Returns the leader's wait status (nothing when it was
  // already stopped). Safe to call more than once.
  std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // Processes of the child's group that are still alive (not zombies), from /proc.
  std::vector<pid_t> live_group_members() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdout_fd_ = -1;
  int stdin_fd_ = -1;
  std::string pending_;  // stdout bytes read past the last full line
};

// The live processes whose process group is `pgid` (from /proc; zombies not counted).
std::vector<pid_t> live_processes_in_group(pid_t pgid);

}  // namespace farwick::testing
