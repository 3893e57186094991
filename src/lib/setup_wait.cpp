#include "lib/setup_wait.hpp"

#include <signal.h>

#include <chrono>
#include <iostream>

#include "account/service_settings.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "state/config_store.hpp"
#include "state/session_store.hpp"

namespace farwick {
namespace {

constexpr auto kLookAgain = std::chrono::seconds(2);

// The settings that start-up would take now: config.json when valid, else the built-in ones.
std::optional<std::string> problem_now() {
  return service_settings_problem(load_config_from_disk().value_or(default_config()));
}

}  // namespace

bool wait_until_set_up(SharedState state, bool need_session) {
  const AppConfig initial = run_blocking<AppConfig>([&]() { return state->config.get(); });
  const auto problem = service_settings_problem(initial);
  const bool session_missing = need_session && !load_session_from_disk();
  if (!problem && !session_missing) return true;

  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  bool stopped = false;
  signals.async_wait([&](std::error_code ec, int) {
    if (ec) return;
    stopped = true;
    io.stop();
  });
  asio::co_spawn(
      io,
      [&]() -> Task<> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        if (problem) {
          log_line("[setup] The Firebase project is not set up: " + *problem +
                   ". Run `farwick setup`; waiting for it");
          while (problem_now()) {
            timer.expires_after(kLookAgain);
            co_await timer.async_wait(asio::use_awaitable);
          }
          AppConfig found = resolve_settings();
          co_await state->config.set(std::move(found));
          log_line("[setup] Settings found in config.json");
        }
        if (need_session && !load_session_from_disk()) {
          log_line("[autostart] No saved session found. Run `farwick login`; waiting for it");
          while (!load_session_from_disk()) {
            timer.expires_after(kLookAgain);
            co_await timer.async_wait(asio::use_awaitable);
          }
        }
        signals.cancel();
      },
      asio::detached);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
  std::cerr << "farwick: waiting to be set up; Ctrl-C stops it" << std::endl;
  io.run();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return !stopped;
}

}  // namespace farwick
