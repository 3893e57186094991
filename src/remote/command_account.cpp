/*
 * Signs the account in and keeps its session in the settings' folder, or deletes that session
 * again; both report the outcome on the terminal.
 */
#include <iostream>

#include "remote/exit_codes.hpp"
#include "remote/remote_commands.hpp"
#include "remote/remote_session_file.hpp"
#include "remote/remote_sign_in.hpp"
#include "state/paths.hpp"

namespace farwick::remote {

Task<int> run_login(RemoteSettings settings) {
  auto credentials = credentials_from_env();
  // The terminal is asked only when the environment gave no credentials, so a script that supplies
  // them there is not held up by a question.
  if (!credentials) credentials = credentials_from_terminal();
  if (!credentials) {
    std::cerr << "farwick-remote: login needs a terminal to ask on, or FARWICK_REMOTE_EMAIL and "
                 "FARWICK_REMOTE_PASSWORD\n";
    co_return kUsage;
  }
  auto who = co_await sign_in_and_keep(settings, std::move(*credentials));
  if (!who) {
    std::cerr << "farwick-remote: " << who.error() << "\n";
    co_return kAuthRefused;
  }
  std::cout << "Signed in as " << who->email << "; the session is kept in "
            << path_text(remote_session_path(settings.folder)) << "\n";
  co_return kOk;
}

int run_logout(const RemoteSettings& settings) {
  delete_remote_session(settings.folder);
  std::cout << "Signed out\n";
  return kOk;
}

}  // namespace farwick::remote
