// What the process arguments ask for.
#pragma once

#include <string>
#include <vector>

namespace farwick {

struct LaunchOptions {
  bool autostart = false;   // exactly "--autostart", in any position
  bool headless = false;
  bool automation = false;
  bool help = false;
  bool version = false;
  bool login = false;       // `farwick login`: sign in on the terminal and save the session
  bool approval_server = false;  // hidden: the CLI starts it for a run in ask mode (approval_server.hpp)
  std::vector<std::string> unknown;
};

LaunchOptions parse_launch_options(const std::vector<std::string>& argv);

std::string usage_text();

}  // namespace farwick
