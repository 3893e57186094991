// What the process arguments ask for.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace farwick {

struct LaunchOptions {
  bool autostart = false;   // exactly "--autostart", in any position
  bool headless = false;
  bool automation = false;  // --automation: let WebKitWebDriver drive the control window
  bool help = false;
  bool version = false;
  bool login = false;       // `farwick login`: sign in on the terminal and save the session
  // The first argument the program does not know, said the way stderr shows it ("unknown option
  // '--bogus'"); nothing may start when it is set.
  std::optional<std::string> error;
  bool setup = false;       // `farwick setup …`: the Firebase project's settings
  bool phone_link = false;  // `farwick phone-link`: the link that sets up the phone's web app
  bool projects = false;    // `farwick projects …`: the folders the remote clients choose from
  bool encryption = false;  // `farwick encryption …`: this computer's end-to-end encryption key
  bool pair = false;        // `farwick pair [join | -]`: pair a device with the account key
  bool logout = false;      // `farwick logout [--yes]`: forget the saved session and the key
  bool sessions = false;    // `farwick sessions [--project NAME]`: the computer's CLI sessions
  bool resume = false;      // `farwick resume KEY|SESSION-ID`: continue one at this terminal
  std::vector<std::string> command_args;  // what follows a command that reads its own arguments
  bool approval_server = false;  // hidden: the CLI starts it for a run in ask mode (approval_server.hpp)
};

LaunchOptions parse_launch_options(const std::vector<std::string>& argv);

std::string usage_text();

}  // namespace farwick
