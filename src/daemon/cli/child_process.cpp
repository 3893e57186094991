#include "daemon/cli/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "daemon/cli/child_platform.hpp"

namespace farwick {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = std::variant<ChildOutcome, ChildError>;
using namespace std::chrono_literals;

// Output still in a pipe when the program exits is read at once; this only bounds the wait when
// something the program left running holds its stdout or stderr open.
constexpr auto kOutputGrace = 500ms;
// How long a cancelled program may take to end on SIGTERM before its group gets SIGKILL.
constexpr auto kTerminateGrace = 3s;
// Exit polling, only where the platform gives no descriptor that reports the exit.
constexpr auto kExitPoll = 20ms;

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

// posix_spawn's settings for one child, released however the start ends.
struct SpawnSettings {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
};

// One run of one program. Everything here happens on one strand: the coroutine that drives the
// run, the callbacks of its pipes and exit watch, and cancellation requests. The callbacks hold
// the run alive, so nothing they touch goes away under them.
class ChildRun : public std::enable_shared_from_this<ChildRun> {
 public:
  ChildRun(asio::strand<Executor> strand, ChildSpec launch)
      : strand_(strand),
        launch_(std::move(launch)),
        outputs_{asio::posix::stream_descriptor(strand), asio::posix::stream_descriptor(strand)},
        input_(strand),
        exit_watch_(strand),
        wake_(strand) {}

  const asio::strand<Executor>& strand() const { return strand_; }

  void cancel() {
    cancel_requested_ = true;
    wake_.cancel();
  }

  Task<Outcome> run() {
    if (cancel_requested_) co_return ChildError{ChildErrorKind::Cancelled, "cancelled before it started"};
    if (auto failed = start()) co_return std::move(*failed);
    for (;;) {
      const auto now = Clock::now();
      step(now);
      if (finished()) break;
      wake_.expires_at(next_wake(now));
      auto [ec] = co_await wake_.async_wait(as_tuple_awaitable);
      (void)ec;  // cut short by an event or a cancellation request: look again
    }
    co_return outcome();
  }

 private:
  std::optional<ChildError> start() {
    int err = 0;
    auto program = find_program(launch_.program, launch_.env, &err);
    if (!program) return ChildError{ChildErrorKind::Start, os_error(err)};

    // Close-on-exec everywhere: only the copies placed on 0, 1 and 2 reach the child, so no
    // other child started meanwhile keeps one of these pipes open.
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return ChildError{ChildErrorKind::Start, os_error(errno)};
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return ChildError{ChildErrorKind::Start, os_error(errno)};
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
    Fd in_r, in_w;
    if (launch_.input) {
      if (::pipe2(in_pipe, O_CLOEXEC) != 0) return ChildError{ChildErrorKind::Start, os_error(errno)};
      in_r.fd = in_pipe[0];
      in_w.fd = in_pipe[1];
    }

    SpawnSettings spawn;
    if (launch_.input) {
      posix_spawn_file_actions_adddup2(&spawn.actions, in_r.fd, STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&spawn.actions, out_w.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&spawn.actions, err_w.fd, STDERR_FILENO);
    if (int rc = child_platform::add_working_dir(&spawn.actions, launch_.working_dir.c_str()); rc != 0) {
      return ChildError{ChildErrorKind::Start, os_error(rc)};
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&spawn.attr, &none);  // the child starts with no signal blocked
    posix_spawnattr_setsigdefault(&spawn.attr, &all);
    // A group of its own (its id is the child's pid): a cancellation ends the program and
    // everything it started, and a terminal's Ctrl-C meant for us does not reach it.
    posix_spawnattr_setpgroup(&spawn.attr, 0);
    posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> argv_store;
    argv_store.push_back(launch_.program);
    for (auto& a : launch_.args) argv_store.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (auto& [k, v] : launch_.env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program->c_str(), &spawn.actions, &spawn.attr, argv.data(), envp.data());
    if (rc != 0) return ChildError{ChildErrorKind::Start, os_error(rc)};
    pid_ = pid;
    // The child holds its ends now: ours must go, or the pipes never reach their end.
    ::close(out_w.release());
    ::close(err_w.release());
    ::close(in_r.release());

    // From here on the program runs: every path goes through the loop, which reaps it.
    std::error_code ec;
    if (int watch = child_platform::open_exit_watch(pid_); watch >= 0) {
      exit_watch_.assign(watch, ec);
      if (ec) {
        ::close(watch);
      } else {
        watch_exit();
      }
    }
    Fd* readers[2] = {&out_r, &err_r};
    for (int i = 0; i < 2; ++i) {
      int fd = readers[i]->release();
      outputs_[i].assign(fd, ec);
      if (ec) {
        ::close(fd);
        read_failures_[i] = ec.message();
        continue;
      }
      ++open_outputs_;
      read(i);
    }
    if (launch_.input) {
      int fd = in_w.release();
      input_.assign(fd, ec);
      if (ec) {
        ::close(fd);  // the program sees its input end at once
      } else {
        write_input();
      }
    }
    return std::nullopt;
  }

  void read(int i) {
    outputs_[i].async_read_some(asio::buffer(bufs_[i]), [self = shared_from_this(), i](std::error_code ec, std::size_t n) {
      self->texts_[i].append(self->bufs_[i].data(), n);
      if (i == 0 && n > 0 && self->launch_.on_output) self->launch_.on_output(std::string_view(self->bufs_[i].data(), n));
      if (self->outputs_closed_) ec = asio::error::eof;  // we stopped reading: not a failure
      if (!ec) return self->read(i);
      if (ec != asio::error::eof) self->read_failures_[i] = ec.message();
      --self->open_outputs_;
      self->wake_.cancel();
    });
  }

  // What the program does with its input shows in its output and exit status, so a failed
  // write (it stopped reading) is not an error of the run.
  void write_input() {
    input_busy_ = true;
    asio::async_write(input_, asio::buffer(*launch_.input), [self = shared_from_this()](std::error_code, std::size_t) {
      self->input_busy_ = false;
      std::error_code ignored;
      self->input_.close(ignored);  // end of input
      self->wake_.cancel();
    });
  }

  void watch_exit() {
    exit_watch_busy_ = true;
    exit_watch_.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](std::error_code ec) {
      self->exit_watch_busy_ = false;
      std::error_code ignored;
      if (!ec) {
        self->on_exit();
      } else {
        self->exit_watch_.close(ignored);  // fall back to polling
      }
      self->wake_.cancel();
    });
  }

  void on_exit() {
    if (exited_) return;
    exited_ = true;
    output_deadline_ = Clock::now() + kOutputGrace;
    // What a cancelled program left behind goes too. The group is signalled before the program
    // is reaped, while its id cannot yet belong to anyone else.
    if (terminating_) signal_group(SIGKILL);
    std::error_code ignored;
    input_.close(ignored);  // nobody will read the rest
  }

  void poll_exit() {
    siginfo_t info{};
    int rc;
    do rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    while (rc < 0 && errno == EINTR);
    if (rc < 0 || info.si_pid != 0) on_exit();  // a failure shows again in reap()
  }

  void reap() {
    int status = 0;
    pid_t waited;
    do waited = ::waitpid(pid_, &status, WNOHANG);
    while (waited < 0 && errno == EINTR);
    if (waited == 0) return;  // not yet reapable: polled again shortly
    reaped_ = true;
    if (waited < 0) {
      wait_failure_ = os_error(errno);
    } else {
      status_ = status;
    }
  }

  void signal_group(int sig) { ::kill(-pid_, sig); }

  void step(Clock::time_point now) {
    if (cancel_requested_ && !exited_ && !terminating_) {
      terminating_ = true;
      terminate_deadline_ = now + kTerminateGrace;
      signal_group(SIGTERM);
      std::error_code ignored;
      input_.close(ignored);
    }
    if (terminating_ && !exited_ && !killed_ && now >= terminate_deadline_) {
      killed_ = true;
      signal_group(SIGKILL);
    }
    if (!exited_ && !exit_watch_.is_open()) poll_exit();
    if (exited_ && !reaped_) reap();
    if (exited_ && open_outputs_ > 0 && !outputs_closed_ && now >= output_deadline_) {
      outputs_closed_ = true;
      output_left_open_ = true;
      std::error_code ignored;
      for (auto& o : outputs_) o.close(ignored);  // pending reads complete as aborted
    }
  }

  bool finished() const {
    return exited_ && reaped_ && open_outputs_ == 0 && !input_busy_ && !exit_watch_busy_;
  }

  Clock::time_point next_wake(Clock::time_point now) const {
    auto at = Clock::time_point::max();
    if (terminating_ && !exited_ && !killed_) at = std::min(at, terminate_deadline_);
    if (exited_ && open_outputs_ > 0 && !outputs_closed_) at = std::min(at, output_deadline_);
    if ((!exited_ && !exit_watch_.is_open()) || (exited_ && !reaped_)) at = std::min(at, now + kExitPoll);
    return at;
  }

  Outcome outcome() {
    if (terminating_) return ChildError{ChildErrorKind::Cancelled, "cancelled"};
    if (wait_failure_) return ChildError{ChildErrorKind::Run, *wait_failure_};
    for (auto& failure : read_failures_) {
      if (failure) return ChildError{ChildErrorKind::Run, *failure};
    }
    ChildOutcome done;
    if (WIFEXITED(status_)) done.exit_code = WEXITSTATUS(status_);
    done.out = std::move(texts_[0]);
    done.err = std::move(texts_[1]);
    done.output_left_open = output_left_open_;
    return done;
  }

  asio::strand<Executor> strand_;
  ChildSpec launch_;
  pid_t pid_ = -1;

  std::array<asio::posix::stream_descriptor, 2> outputs_;  // stdout, stderr
  std::array<std::array<char, 65536>, 2> bufs_{};
  std::array<std::string, 2> texts_;
  std::array<std::optional<std::string>, 2> read_failures_;
  int open_outputs_ = 0;
  bool outputs_closed_ = false;
  bool output_left_open_ = false;

  asio::posix::stream_descriptor input_;
  bool input_busy_ = false;

  asio::posix::stream_descriptor exit_watch_;
  bool exit_watch_busy_ = false;
  bool exited_ = false;
  Clock::time_point output_deadline_{};
  bool reaped_ = false;
  int status_ = 0;
  std::optional<std::string> wait_failure_;

  bool cancel_requested_ = false;
  bool terminating_ = false;  // SIGTERM sent to a running program
  bool killed_ = false;       // SIGKILL sent after the grace period
  Clock::time_point terminate_deadline_{};

  asio::steady_timer wake_;  // the driving coroutine sleeps on it; every event cancels it
};

}  // namespace

Task<Outcome> run_child(ChildSpec launch) {
  auto cancel_state = co_await asio::this_coro::cancellation_state;
  if (cancel_state.cancelled() != asio::cancellation_type::none) {
    co_return ChildError{ChildErrorKind::Cancelled, "cancelled before it started"};
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto run = std::make_shared<ChildRun>(strand, std::move(launch));
  // A slot's handler runs on whichever thread emits the cancellation: it only hands the request
  // to the run's strand.
  auto slot = cancel_state.slot();
  if (slot.is_connected()) {
    slot.assign([run](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) asio::post(run->strand(), [run] { run->cancel(); });
    });
  }
  auto outcome = co_await asio::co_spawn(strand, run->run(),
                                         asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (slot.is_connected()) slot.clear();
  co_return outcome;
}

}  // namespace farwick
