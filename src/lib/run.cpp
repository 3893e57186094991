#include "lib/run.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "account/account_commands.hpp"
#include "build_settings.hpp"
#include "lib/command_table.hpp"
#include "lib/headless.hpp"
#include "lib/launch_options.hpp"
#include "platform/runtime.hpp"
#include "state/config_store.hpp"
#ifdef FARWICK_HAVE_DESKTOP
#include "shell/desktop.hpp"
#endif

namespace farwick {
namespace {

[[noreturn]] void quit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);  // at once: nothing is saved or waited for
}

}  // namespace

int run(int argc, char** argv) {
  const LaunchOptions options = parse_launch_options(std::vector<std::string>(argv, argv + argc));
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
  if (options.autostart) autostart_restore(state);

  Runtime runtime;
  CommandTable commands(CommandContext{state, runtime.executor(), [](int s) { quit_now(s); },
                                       default_update_settings()});

#ifdef FARWICK_HAVE_DESKTOP
  const bool has_display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
  if (!options.headless && !has_display) {
    std::cerr << "farwick: cannot open the display; running headless (Ctrl-C to stop)\n";
  }
  if (!options.headless && has_display) {
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);  // the desktop ends on Ctrl-C the plain way
    auto desktop = run_desktop(DesktopLaunch{state, &commands, &runtime, options.automation});
    if (desktop) quit_now(desktop.value());
    std::cerr << "farwick: " << desktop.error() << "; running headless (Ctrl-C to stop)\n";
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  }
#endif
  const int status = run_headless(state, runtime);
  quit_now(status);
}

}  // namespace farwick
