#include "lib/headless.hpp"

#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "account/account_commands.hpp"
#include "lib/terminal_question.hpp"
#include "platform/heap_trim.hpp"
#include "platform/runtime.hpp"

namespace farwick {

int run_headless(RelayService& relay) {
  // The stop signals are blocked in every thread; the signal set takes them on the main thread,
  // including one that arrived during start-up and has been pending since.
  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  return_code_pages_when_idle();
  relay.start();
  signals.async_wait([&](std::error_code, int) { io.stop(); });
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
  std::cerr << "farwick: running headless; Ctrl-C stops it" << std::endl;
  io.run();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // a second Ctrl-C must not cut the exit short
  // A running CLI ends with its process group and its prompt is answered; past the bound the
  // process exits all the same.
  if (!relay.stop_blocking()) std::cerr << "farwick: the relay did not stop in time; exiting anyway\n";
  return 0;
}

int run_terminal_login(SharedState state) { return run_terminal_sign_in(std::move(state), false); }

int run_terminal_sign_in(SharedState state, bool create_account) {
  std::string email;
  std::cerr << "Email: " << std::flush;
  if (!std::getline(std::cin, email)) {
    std::cerr << "farwick: no e-mail address given\n";
    return 2;
  }
  std::string password = ask_hidden_line("Password: ").value_or("");
  if (create_account) {
    std::string again = ask_hidden_line("Password again: ").value_or("");
    if (again != password) {
      std::cerr << "farwick: the two passwords differ; nothing was created\n";
      return 1;
    }
  }
  auto result = run_blocking<Result<std::string>>([&]() {
    auto pw = std::exchange(password, std::string());
    return create_account ? register_account(state, email, std::move(pw)) : login(state, email, std::move(pw));
  });
  if (!result) {
    std::cerr << "farwick: " << (create_account ? "creating the account" : "sign-in") << " failed: " << result.error()
              << "\n";
    return 1;
  }
  std::cout << (create_account ? "Created and signed in as " : "Signed in as ") << email
            << "; the session is saved for farwick --autostart\n";
  return 0;
}

}  // namespace farwick
