/*
 * Starts a program as the leader of a new process group, reads its output line by line and takes
 * the whole group down again. The constructor prepares pipes, file actions, signal state and
 * environment before the spawn; from then on pid_ doubles as the group id. read_line_until carries
 * unconsumed bytes over in pending_ from call to call. stop signals the group, polls /proc and
 * reaps the leader last, after which running reports false and a further stop does nothing.
 */
#include "support/child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace farwick::testing {
namespace {

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

std::vector<std::string> merged_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    // Splits at the first '=', so a value may contain more of them: "OPTS=--size=64" becomes OPTS
    // and "--size=64".
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The 5th field of /proc/PID/stat is the process group, the 3rd the state; the command name
// (2nd) is in parentheses and may contain spaces, so fields are counted after the last ')'.
// Read with read(2): a process that ends between the open and the read makes it fail with ESRCH,
// which an ifstream reports by throwing.
bool read_stat(pid_t pid, char* state, pid_t* pgrp) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[512];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return false;
  // For "12 (a) b) S 1 12 ..." the text kept is " S 1 12 ...", which gives state S, parent 1 and
  // group 12.
  auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  pid_t ppid = 0;
  rest >> *state >> ppid >> *pgrp;
  return static_cast<bool>(rest);
}

}  // namespace

std::vector<pid_t> live_processes_in_group(pid_t pgid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not processes: for "self" strtol stops at the first letter, so *end
    // is not the terminator.
    if (!end || *end != '\0' || pid <= 0) continue;
    char state = 0;
    pid_t pgrp = 0;
    // A process that vanished since readdir makes read_stat fail and is skipped. Zombies must not
    // count, because stop() leaves the leader a zombie while it waits for this list to become
    // empty.
    if (read_stat(static_cast<pid_t>(pid), &state, &pgrp) && pgrp == pgid && state != 'Z' && state != 'X') {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(d);
  return out;
}

Child::Child(ChildOptions options) {
  if (options.argv.empty()) throw std::runtime_error("Child: no program given");
  int out_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  // O_CLOEXEC closes the pipe ends in the child at exec, leaving it just the copies made by dup2.
  // Otherwise the child would hold the write end of its own stdin and never see end of input.
  if (options.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error(errno_text("pipe", errno));
  if (options.stdin_pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    // Saved first, since the close calls may overwrite errno.
    int err = errno;
    if (out_pipe[0] >= 0) ::close(out_pipe[0]), ::close(out_pipe[1]);
    throw std::runtime_error(errno_text("pipe", err));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_pipe) posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  else if (options.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdin_fd, 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = options.log_file.empty() ? std::string("/dev/null") : options.log_file;
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order they were added: descriptor 2 is already open on the log, so
  // copying it to 1 makes both streams share one append position.
  if (options.capture_stdout) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  else posix_spawn_file_actions_adddup2(&actions, 2, 1);
  // Added after the opens, so a relative log_file is resolved against the test's directory, not
  // against cwd.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, led by the child
  sigset_t none, all_default;
  sigemptyset(&none);
  sigfillset(&all_default);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all_default);  // the test ignores SIGPIPE; the child must not
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env = merged_environment(options.env);
  // envp and argv point into the strings of env and options.argv, which must stay unchanged until
  // the spawn call returns.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  // PATH lookup uses the test's PATH (posix_spawnp), which is what a developer expects.
  int rc = ::posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent drops the child's ends on success and failure alike. With the write end still open
  // here, read_line_until would never see end of output.
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  // posix_spawnp returns the error number itself, so rc is used here and not errno.
  if (rc != 0) {
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    if (in_pipe[1] >= 0) ::close(in_pipe[1]);
    pid_ = -1;
    throw std::runtime_error(errno_text("cannot start " + options.argv[0], rc));
  }
  stdout_fd_ = out_pipe[0];
  stdin_fd_ = in_pipe[1];
}

Child::~Child() {
  // The group is stopped before the pipes close, so the child gets SIGTERM before it could see end
  // of input.
  stop();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

std::optional<std::string> Child::read_line_until(const std::function<bool(const std::string&)>& match,
                                                  std::chrono::milliseconds deadline,
                                                  std::vector<std::string>* seen) {
  if (stdout_fd_ < 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    std::size_t nl;
    // Buffered lines are tried before the deadline is checked, so even a zero deadline can return
    // a line read earlier. Lines after the match stay in pending_ for the next call.
    while ((nl = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (match(line)) return line;
      if (seen) seen->push_back(line);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdout_fd_, POLLIN, 0};
    // Waits at most one second per round: with 2500 ms left and no output, the rounds last 1000,
    // 1000 and 500 ms.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) continue;
    char buf[4096];
    ssize_t got = ::read(stdout_fd_, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A last line without a line break is not offered to match; it stays in pending_.
    if (got <= 0) return std::nullopt;  // end of output: the child closed stdout or exited
    pending_.append(buf, static_cast<std::size_t>(got));
  }
}

bool Child::running() const {
  if (pid_ <= 0 || reaped_) return false;
  siginfo_t info{};
  // With WNOHANG the call succeeds whether or not the leader has exited, and si_pid stays 0 if it
  // has not. WNOWAIT leaves the zombie in place for stop() to reap.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

std::vector<pid_t> Child::live_group_members() const {
  if (pid_ <= 0) return {};
  return live_processes_in_group(pid_);
}

std::optional<int> Child::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  // The leader is not reaped until the whole group is gone: while it is a zombie its pid stays
  // reserved, so signals to the group can never reach an unrelated process.
  ::kill(-pid_, SIGTERM);
  const auto kill_at = std::chrono::steady_clock::now() + grace;
  bool killed = false;
  // With the default grace of 5 s, SIGKILL goes out after about 5 s and the polling ends after
  // about 15 s.
  const auto give_up_at = kill_at + std::chrono::seconds(10);  // a process stuck in the kernel
  for (;;) {
    if (live_processes_in_group(pid_).empty()) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= give_up_at) break;
    if (!killed && now >= kill_at) {
      ::kill(-pid_, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

}  // namespace farwick::testing
