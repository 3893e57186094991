// What the program adds to each CLI run: run_claude (environment, pipes, pidfd, Asio) against a
// bare posix_spawn + waitpid of the same script, alternated so both see the same machine.
//
//   farwick_bench_cli [ITERATIONS]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <optional>  // before runtime.hpp, which uses it without including it
#include <iostream>

#include "bench_util.hpp"
#include "daemon/cli/runner.hpp"
#include "platform/runtime.hpp"
#include "support/local_services.hpp"

extern char** environ;

namespace farwick::bench {
namespace {

// The baseline: the clock covers the spawn, the script's run and the reaping, but not the building
// of the argument list. It returns -1 when the spawn fails; the script's own exit status is not
// looked at.
double bare_spawn(const std::string& script, const std::string& prompt) {
  // argv points into these strings, so the vector must stay alive and unchanged until the spawn
  // has returned.
  std::vector<std::string> store = {script, "-p", "--dangerously-skip-permissions", prompt};
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, script.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait; going round again keeps the sample from ending before the
  // child does.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return seconds_since(t0);
}

int run(int iterations) {
  testing::TempDir dir("farwick-bench-cli-");
  const std::string script = dir.write("claude", "#!/bin/sh\nexit 0\n").string();
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string work = dir.path().string();
  const std::string prompt = "what does this function do?";

  // The same pool shape the program runs its loops on.
  Runtime runtime;
  // Parameters, not captures: the coroutine outlives the lambda that starts it.
  auto timed = [](std::string program, std::string cwd, std::string text, std::promise<double>* took) -> Task<> {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = co_await run_claude(std::move(program), std::move(cwd), std::move(text));
    const double s = seconds_since(t0);
    // A failed run is reported as -1, so the waiting side gets an answer either way and can drop
    // the sample.
    took->set_value(r ? s : -1);
  };
  // Runs one coroutine on the pool and blocks for its result. The block is also what keeps the
  // promise alive while the coroutine holds a plain pointer to it. The time is taken inside the
  // coroutine, so handing it to the pool is not counted.
  auto one_run = [&]() {
    std::promise<double> took;
    runtime.spawn([&] { return timed(script, work, prompt, &took); });
    return took.get_future().get();
  };

  for (int i = 0; i < 10; ++i) {  // warm the page cache and the pool
    one_run();
    bare_spawn(script, prompt);
  }
  std::vector<double> ours, bare, env;
  int failures = 0;
  for (int i = 0; i < iterations; ++i) {
    const double a = one_run();
    const double b = bare_spawn(script, prompt);
    // If either side fails, both samples go, so the two series keep equal counts and come from the
    // same rounds.
    if (a < 0 || b < 0) {
      ++failures;
      continue;
    }
    ours.push_back(a);
    bare.push_back(b);
    const auto t0 = std::chrono::steady_clock::now();
    // Times the building of the environment alone, to show how much of the overhead it could
    // explain.
    auto e = claude_environment(environ);
    env.push_back(seconds_since(t0));
  }
  const Summary o = summarize(ours), b = summarize(bare), e = summarize(env);
  auto row = [](const std::string& name, const Summary& s, double base) {
    // The ratio compares means: 1.5 ms against a bare 1.0 ms prints "1.50x". A base of 0 prints
    // "-", which is how the environment row opts out.
    return std::vector<std::string>{name, std::to_string(s.n), fmt(s.mean * 1e3, 3), fmt(s.p50 * 1e3, 3),
                                    fmt(s.p95 * 1e3, 3), fmt(s.max * 1e3, 3),
                                    base > 0 ? fmt(s.mean / base, 2) + "x" : "-"};
  };
  print_table("CLI run on a script that exits at once (`#!/bin/sh` exit 0), alternated",
              {"", "runs", "mean ms", "p50 ms", "p95 ms", "max ms", "vs bare"},
              {row("run_claude", o, b.mean), row("posix_spawn + waitpid", b, b.mean),
               row("claude_environment() alone", e, 0)});
  std::cout << "overhead per run: " << fmt((o.mean - b.mean) * 1e3, 3) << " ms mean, p95 ratio "
            << fmt(b.p95 > 0 ? o.p95 / b.p95 : 0, 2) << "x";
  if (failures) std::cout << "; " << failures << " failed runs left out";
  std::cout << "\n";
  return 0;
}

}  // namespace
}  // namespace farwick::bench

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 400;
  try {
    // Zero, negative or non-numeric input falls back to 400 iterations, since atoi gives 0 for
    // text that is not a number.
    return farwick::bench::run(iterations > 0 ? iterations : 400);
  } catch (const std::exception& e) {
    std::cerr << "farwick_bench_cli: " << e.what() << "\n";
    return 1;
  }
}
