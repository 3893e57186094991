#include "daemon/child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <cstring>
#include <memory>

namespace farwick {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Resolves a name without '/' along PATH the way execvp does, but with the child's PATH.
std::optional<std::string> find_program(const std::string& program, const std::map<std::string, std::string>& env,
                                        int* err) {
  if (program.empty()) {
    *err = ENOENT;
    return std::nullopt;
  }
  if (program.find('/') != std::string::npos) return program;
  auto it = env.find("PATH");
  const std::string path = it == env.end() ? std::string("/usr/bin:/bin") : it->second;
  *err = ENOENT;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      *err = EACCES;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Reads both pipes to their ends side by side, so a child that fills one never stalls on it.
// Completion is signalled through a timer that is cancelled when both reads have finished.
class PipeDrain {
 public:
  PipeDrain(asio::posix::stream_descriptor& out, asio::posix::stream_descriptor& err, std::string& out_text,
            std::string& err_text)
      : streams_{&out, &err}, texts_{&out_text, &err_text}, done_(out.get_executor()) {}

  // The read failure of each pipe, if any.
  Task<std::array<std::optional<std::string>, 2>> run() {
    done_.expires_at(asio::steady_timer::time_point::max());
    read(0);
    read(1);
    while (open_ > 0) {
      auto [ec] = co_await done_.async_wait(as_tuple_awaitable);
      (void)ec;  // cancelled when the last pipe ends
    }
    co_return failures_;
  }

 private:
  void read(int i) {
    streams_[i]->async_read_some(asio::buffer(bufs_[i]), [this, i](std::error_code ec, std::size_t n) {
      texts_[i]->append(bufs_[i].data(), n);
      if (!ec) return read(i);
      if (ec != asio::error::eof) failures_[i] = ec.message();
      if (--open_ == 0) done_.cancel();
    });
  }

  std::array<asio::posix::stream_descriptor*, 2> streams_;
  std::array<std::string*, 2> texts_;
  std::array<std::array<char, 65536>, 2> bufs_{};
  std::array<std::optional<std::string>, 2> failures_;
  int open_ = 2;
  asio::steady_timer done_;
};

Task<std::variant<ChildOutcome, ChildError>> run_child_here(ChildSpec launch) {
  using Out = std::variant<ChildOutcome, ChildError>;
  int err = 0;
  auto program = find_program(launch.program, launch.env, &err);
  if (!program) co_return Out{ChildError{true, os_error(err)}};

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) co_return Out{ChildError{true, os_error(errno)}};
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) co_return Out{ChildError{true, os_error(errno)}};
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, launch.working_dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);  // the child starts with no signal blocked
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_store;
  argv_store.push_back(launch.program);
  for (auto& a : launch.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (auto& [k, v] : launch.env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) co_return Out{ChildError{true, os_error(rc)}};
  ::close(out_w.release());  // the child holds the write ends now
  ::close(err_w.release());

  // A pidfd becomes readable when the child exits: the exit is awaited like any other I/O.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out_d(ex, out_r.release()), err_d(ex, err_r.release());

  ChildOutcome outcome;
  std::optional<std::string> out_fail, err_fail;
  {
    auto drain = std::make_unique<PipeDrain>(out_d, err_d, outcome.out, outcome.err);
    auto failures = co_await drain->run();
    out_fail = std::move(failures[0]);
    err_fail = std::move(failures[1]);
  }

  int status = 0;
  if (pidfd >= 0) {
    asio::posix::stream_descriptor exit_d(ex, pidfd);
    auto [ec] = co_await exit_d.async_wait(asio::posix::descriptor_base::wait_read, as_tuple_awaitable);
    (void)ec;
  }
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, pidfd >= 0 ? WNOHANG : 0);
  } while (waited < 0 && errno == EINTR);
  if (waited == 0) {
    // Readable pidfd but not yet reapable: cannot happen on Linux, but never spin.
    do waited = ::waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
  }
  if (waited < 0) co_return Out{ChildError{false, os_error(errno)}};
  if (out_fail) co_return Out{ChildError{false, *out_fail}};
  if (err_fail) co_return Out{ChildError{false, *err_fail}};
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  co_return Out{std::move(outcome)};
}

}  // namespace

Task<std::variant<ChildOutcome, ChildError>> run_child(ChildSpec launch) {
  // One strand for the whole run: the pipe callbacks and this coroutine never overlap.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, run_child_here(std::move(launch)), asio::use_awaitable);
}

}  // namespace farwick
