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
#include "lib/encryption_command.hpp"
#include "lib/headless.hpp"
#include "lib/launch_options.hpp"
#include "lib/loop_timing_env.hpp"
#include "lib/logout_command.hpp"
#include "lib/pair_command.hpp"
#include "lib/projects_command.hpp"
#include "lib/sessions_command.hpp"
#include "lib/setup_dialogue.hpp"
#include "lib/setup_wait.hpp"
#include "lib/update_endpoint_env.hpp"
#include "platform/heap_trim.hpp"
#include "platform/runtime.hpp"
#include "state/config_store.hpp"
#include "state/instance_lock.hpp"
#include "state/paths.hpp"
#include "state/relay_options.hpp"

namespace farwick {
namespace {

[[noreturn]] void quit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);  // at once: nothing is saved or waited for
}

// `base` with relay.json's word on installing, read again before each check.
std::function<UpdateSettings()> with_relay_options(UpdateSettings base) {
  return [base = std::move(base)] {
    UpdateSettings s = base;
    if (auto folder = settings_folder()) s.install = load_relay_options(*folder).auto_update;
    return s;
  };
}

}  // namespace

int run(int argc, char** argv, DesktopFrontEnd desktop) {
  share_one_heap();  // before any thread allocates
  const LaunchOptions options = parse_launch_options(std::vector<std::string>(argv, argv + argc));
  if (options.error) {
    std::cerr << "farwick: " << *options.error << "\n\n" << usage_text();
    return 2;
  }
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
  if (options.login || options.setup || options.phone_link || options.projects || options.encryption ||
      options.pair || options.logout || options.sessions || options.resume) {
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    if (options.encryption) return run_encryption_command(state, options.command_args);
    if (options.pair) return run_pair_command(state, options.command_args);
    if (options.logout) return run_logout_command(options.command_args);
    if (options.setup) return run_setup(state, options.command_args);
    if (options.projects) return run_projects_command(state, options.command_args);
    if (options.sessions) return run_sessions_command(state, options.command_args);
    if (options.resume) return run_resume_command(state, options.command_args);
    if (options.phone_link) return run_phone_link(state);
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
  // A headless run has no page to ask for the project or the sign-in: it waits for the terminal's
  // `farwick setup` and `farwick login` (a service started before them would fail in a loop).
  const bool has_display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
  if ((options.headless || !desktop || !has_display) && !wait_until_set_up(state, options.autostart)) quit_now(0);
  if (options.autostart) autostart_restore(state);

  Runtime runtime;
  // Started once by whichever front end runs; stopped before the process ends.
  RelayService relay(runtime.executor(), state, loop_timing_from_env());
  UpdateSettings update_settings = default_update_settings();
  apply_update_endpoint_env(update_settings);
  // A build without an update key could verify nothing it downloads: it never checks by itself.
  const bool checks_by_itself = !update_settings.pubkey_base64.empty();
  UpdateService updates(runtime.executor(), with_relay_options(std::move(update_settings)), update_timing_from_env());
  CommandContext context{state, runtime.executor(), [](int s) { quit_now(s); }, &updates};
  context.relay = &relay;
  CommandTable commands(std::move(context));

  if (desktop) {
    if (!options.headless && !has_display) {
      std::cerr << "farwick: cannot open the display; running headless (Ctrl-C to stop)\n";
    }
    if (!options.headless && has_display) {
      pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);  // the desktop ends on Ctrl-C the plain way
      // The tray checks for updates once per start, whether or not its window is ever shown.
      auto start_loops = [&relay, &updates, checks_by_itself] {
        relay.start();
        if (checks_by_itself) updates.start(false);
      };
      auto shown = desktop(DesktopLaunch{state, &commands, &runtime, options.automation, start_loops});
      if (shown) {
        updates.stop();
        relay.stop_blocking();
        quit_now(shown.value());
      }
      std::cerr << "farwick: " << shown.error() << "; running headless (Ctrl-C to stop)\n";
      pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    }
  }
  // Running for months, the headless program checks at start and then once a day.
  if (checks_by_itself) updates.start(true);
  const int status = run_headless(relay);
  updates.stop();
  quit_now(status);
}

}  // namespace farwick
