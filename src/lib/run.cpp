#include "lib/run.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "account/account_commands.hpp"
#include "build_settings.hpp"
#include "lib/approval_server.hpp"
#include "lib/command_table.hpp"
#include "lib/headless.hpp"
#include "lib/launch_options.hpp"
#include "lib/loop_timing_env.hpp"
#include "platform/heap_trim.hpp"
#include "platform/runtime.hpp"
#include "state/config_store.hpp"
#include "state/instance_lock.hpp"
#include "state/paths.hpp"

namespace farwick {
namespace {

[[noreturn]] void quit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);  // at once: nothing is saved or waited for
}

}  // namespace

int run(int argc, char** argv, DesktopFrontEnd desktop) {
  share_one_heap();  // before any thread allocates
  const LaunchOptions options = parse_launch_options(std::vector<std::string>(argv, argv + argc));
  if (options.approval_server) return run_approval_server(std::vector<std::string>(argv, argv + argc));
  if (options.help) {
    std::cout << usage_text();
    return 0;
  }
  if (options.version) {
    std::cout << build::product_name << ' ' << build::version << '\n';
    return 0;
  }
  if (::geteuid() == 0) {
    std::cerr << "farwick: running as root: the claude CLI refuses --dangerously-skip-permissions under "
                 "root, so every prompt would be answered with an error; run farwick as your own user\n";
  }
  ::signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM wait (blocked) until a front end is ready to take them; every thread
  // started from here on inherits the block, so only the main thread ever receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Start-up: settings, switch, state, autostart restore.
  auto state = std::make_shared<AppState>(resolve_settings());
  if (options.login) {
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    return run_terminal_login(state);
  }
  // One relay per settings folder: a second start (autostart plus a manual one) would answer
  // every prompt twice. Held until the process ends, however it ends.
  std::optional<InstanceLock> instance;
  if (auto folder = settings_folder()) {
    auto lock = InstanceLock::try_acquire(*folder);
    if (!lock) {
      std::cerr << "farwick: " << lock.error() << "\n";
      return 1;
    }
    instance.emplace(std::move(lock.value()));
  }
  if (options.autostart) autostart_restore(state);

  Runtime runtime;
  // Started once by whichever front end runs; stopped before the process ends.
  RelayService relay(runtime.executor(), state, loop_timing_from_env());
  CommandContext context{state, runtime.executor(), [](int s) { quit_now(s); }, default_update_settings()};
  context.relay = &relay;
  CommandTable commands(std::move(context));

  if (desktop) {
    const bool has_display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    if (!options.headless && !has_display) {
      std::cerr << "farwick: cannot open the display; running headless (Ctrl-C to stop)\n";
    }
    if (!options.headless && has_display) {
      pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);  // the desktop ends on Ctrl-C the plain way
      auto shown = desktop(DesktopLaunch{state, &commands, &runtime, options.automation, [&relay] { relay.start(); }});
      if (shown) {
        relay.stop_blocking();
        quit_now(shown.value());
      }
      std::cerr << "farwick: " << shown.error() << "; running headless (Ctrl-C to stop)\n";
      pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    }
  }
  const int status = run_headless(relay);
  quit_now(status);
}

}  // namespace farwick
