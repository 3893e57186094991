#include "lib/launch_options.hpp"

#include "daemon/approval_wire.hpp"

namespace farwick {

LaunchOptions parse_launch_options(const std::vector<std::string>& argv) {
  LaunchOptions o;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--autostart") {
      o.autostart = true;
    } else if (a == "--headless") {
      o.headless = true;
    } else if (a == "--automation") {
      o.automation = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version" || a == "-V") {
      o.version = true;
    } else if (a == "login" && i == 1) {
      o.login = true;
    } else if (a == approval_wire::kSubcommand && i == 1) {
      o.approval_server = true;
    } else {
      o.unknown.push_back(a);  // ignored, as every other argument is
    }
  }
  return o;
}

std::string usage_text() {
  return "Usage: farwick [--autostart] [--headless]\n"
         "       farwick login\n"
         "\n"
         "Relays prompts from your remote client to the claude CLI on this computer.\n"
         "\n"
         "  --autostart   restore the saved sign-in and switch the relay on at start\n"
         "  --headless    run without a window or tray icon, until SIGINT or SIGTERM\n"
         "  login         sign in on the terminal and save the session for --autostart\n"
         "  --version     print the version and exit\n"
         "  --help        print this help and exit\n";
}

}  // namespace farwick
