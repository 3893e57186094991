// run_child and run_claude against real child processes: cancellation that ends the program's
// whole process group, and output held open by something the program left running.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <future>

#include "daemon/cli/child_process.hpp"
#include "daemon/cli/runner.hpp"
#include "support/child.hpp"
#include "support/sandbox.hpp"

extern char** environ;

namespace farwick {
namespace {

using namespace std::chrono_literals;
using Outcome = std::variant<ChildOutcome, ChildError>;

// Runs a task on a pool with a cancellation signal bound to it; the task's coroutine lets every
// type of cancellation through, not only the default terminal one.
template <class T>
class CancellableTask {
 public:
  explicit CancellableTask(std::function<Task<T>()> make) {
    asio::co_spawn(strand_, body(std::move(make), &done_),
                   asio::bind_cancellation_slot(signal_.slot(), [this](std::exception_ptr e) {
                     if (e) done_.set_exception(e);
                   }));
  }
  ~CancellableTask() {
    pool_.stop();
    pool_.join();
  }
  // Emitted on the task's own strand, as Asio requires of a cancellation signal.
  void cancel(asio::cancellation_type type) {
    asio::post(strand_, [this, type] { signal_.emit(type); });
  }
  std::optional<T> result(std::chrono::seconds within) {
    if (result_.wait_for(within) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  static Task<> body(std::function<Task<T>()> make, std::promise<T>* done) {
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    done->set_value(co_await make());
  }
  asio::thread_pool pool_{2};
  asio::strand<asio::thread_pool::executor_type> strand_{asio::make_strand(pool_)};
  asio::cancellation_signal signal_;
  std::promise<T> done_;
  std::future<T> result_ = done_.get_future();
};

// While it lives, processes orphaned below this test process are handed to it instead of to
// init (which may never reap them on this machine), so the killed members of a group can be
// reaped here and the group really disappears.
class OrphanAdopter {
 public:
  OrphanAdopter() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~OrphanAdopter() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  static bool group_gone(pid_t pgid) {
    siginfo_t info{};
    while (::waitid(P_PGID, static_cast<id_t>(pgid), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
      info = {};
    }
    return ::kill(-pgid, 0) != 0 && errno == ESRCH;
  }
};

class ChildRuns : public ::testing::Test {
 protected:
  testing::Sandbox box;
  OrphanAdopter adopter;

  std::string script(const std::string& body) {
    auto p = box.root() / ("child-" + std::to_string(counter_++));
    box.write(p, "#!/bin/sh\n" + body + "\n", 0755);
    return p.string();
  }
  ChildSpec launch_of(const std::string& program) {
    return ChildSpec{program, {}, box.root().string(), claude_environment(environ), std::nullopt};
  }
  // The pid a double wrote to `file` once it was ready (a whole line).
  std::optional<pid_t> pid_in(const std::filesystem::path& file) {
    std::optional<pid_t> pid;
    testing::wait_for([&] {
      auto text = box.read(file);
      if (!text || text->empty() || text->back() != '\n') return false;
      pid = static_cast<pid_t>(std::stol(*text));
      return true;
    }, 30s);
    return pid;
  }
  static void expect_reaped(pid_t pid) {
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "the program was not reaped";
  }
  int counter_ = 0;
};

TEST_F(ChildRuns, CancellationEndsTheWholeGroup) {
  struct Case {
    const char* name;
    std::string setup;  // shell lines run before the program reports itself ready
    asio::cancellation_type type;
  };
  const auto ready = box.root() / "grandchild-ready";
  const Case cases[] = {
      {"sleeps, terminal", "", asio::cancellation_type::terminal},
      {"ignores SIGTERM, partial", "trap '' TERM", asio::cancellation_type::partial},
      {"grandchild ignoring SIGTERM, total",
       "(trap '' TERM; : > '" + ready.string() + "'; exec sleep 30) &\nwhile [ ! -e '" + ready.string() +
           "' ]; do sleep 0.05; done",
       asio::cancellation_type::total},
  };
  for (const auto& c : cases) {
    const auto pid_file = box.root() / ("pid-" + std::to_string(counter_));
    auto program = script(c.setup + "\necho $$ > '" + pid_file.string() + "'\nsleep 30");
    CancellableTask<Outcome> run([&, program]() { return run_child(launch_of(program)); });
    auto pid = pid_in(pid_file);
    ASSERT_TRUE(pid) << c.name << ": the program never started";
    run.cancel(c.type);
    auto outcome = run.result(30s);
    ASSERT_TRUE(outcome) << c.name << ": the cancelled run did not end";
    auto* error = std::get_if<ChildError>(&*outcome);
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_EQ(error->kind, ChildErrorKind::Cancelled) << c.name;
    expect_reaped(*pid);
    EXPECT_TRUE(testing::wait_for([&] { return OrphanAdopter::group_gone(*pid); }, 30s)) << c.name;
  }
}

TEST_F(ChildRuns, CancelledClaudeRunIsAnErrorOfKindCancelled) {
  const auto pid_file = box.root() / "pid";
  auto program = script("echo $$ > '" + pid_file.string() + "'\nexec sleep 30");
  const std::string dir = box.root().string();
  CancellableTask<Result<std::string>> run([&]() { return run_claude(program, dir, "p"); });
  auto pid = pid_in(pid_file);
  ASSERT_TRUE(pid);
  run.cancel(asio::cancellation_type::terminal);
  auto r = run.result(30s);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->kind(), ErrorKind::Cancelled);
  EXPECT_EQ(r->error(), "The Claude run was cancelled.");
  expect_reaped(*pid);
  EXPECT_TRUE(testing::wait_for([&] { return OrphanAdopter::group_gone(*pid); }, 30s));
}

// The way a caller bounds a run: racing it against something else on a plain multi-threaded
// pool, where the cancellation is emitted from whichever thread finished first.
TEST_F(ChildRuns, RacedRunIsEndedByTheWinner) {
  using namespace asio::experimental::awaitable_operators;
  const auto pid_file = box.root() / "pid";
  auto program = script("echo $$ > '" + pid_file.string() + "'\nsleep 30");
  auto launch = launch_of(program);
  auto started = [&]() -> Task<> {
    while (!box.read(pid_file)) co_await sleep_for(20ms);
  };
  auto started_first = testing::run_task<bool>([&]() -> Task<bool> {
    auto first = co_await (run_child(launch) || started());
    co_return std::holds_alternative<std::monostate>(first);
  });
  ASSERT_TRUE(started_first);
  EXPECT_TRUE(*started_first);
  auto pid = pid_in(pid_file);
  ASSERT_TRUE(pid);
  expect_reaped(*pid);
  EXPECT_TRUE(testing::wait_for([&] { return OrphanAdopter::group_gone(*pid); }, 30s));
}

TEST_F(ChildRuns, CancelledBeforeItStartsRunsNothing) {
  const auto ran = box.root() / "ran";
  auto program = script(": > '" + ran.string() + "'");
  CancellableTask<Outcome> run([&, program]() -> Task<Outcome> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await sleep_for(60s);  // cut short by the cancellation below
    co_return co_await run_child(launch_of(program));
  });
  run.cancel(asio::cancellation_type::terminal);
  auto outcome = run.result(30s);
  ASSERT_TRUE(outcome);
  auto* error = std::get_if<ChildError>(&*outcome);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind, ChildErrorKind::Cancelled);
  EXPECT_FALSE(std::filesystem::exists(ran));
}

TEST_F(ChildRuns, OutputHeldOpenByALeftoverEndsTheRunAtExit) {
  const auto pid_file = box.root() / "leftover";
  // The leftover keeps stdout and stderr open for 30 s after the program has exited.
  auto program = script("sleep 30 &\necho $! > '" + pid_file.string() + "'\necho the answer; echo note >&2");
  const auto t0 = std::chrono::steady_clock::now();
  auto outcome = testing::run_task<Outcome>([&]() { return run_child(launch_of(program)); }, 30s);
  const auto took = std::chrono::steady_clock::now() - t0;
  auto leftover = pid_in(pid_file);
  if (leftover) ::kill(*leftover, SIGKILL);
  ASSERT_TRUE(outcome);
  auto* done = std::get_if<ChildOutcome>(&*outcome);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->out, "the answer\n");
  EXPECT_EQ(done->err, "note\n");
  EXPECT_EQ(done->exit_code, 0);
  EXPECT_TRUE(done->output_left_open);
  EXPECT_LT(took, 10s);  // not the leftover's 30 s
  ASSERT_TRUE(leftover);
  EXPECT_TRUE(testing::wait_for([&] { return ::waitpid(*leftover, nullptr, WNOHANG) == *leftover; }, 30s));
}

}  // namespace
}  // namespace farwick
