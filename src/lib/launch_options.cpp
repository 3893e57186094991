#include "lib/launch_options.hpp"

#include "daemon/approvals/wire.hpp"

namespace farwick {
namespace {

struct LaunchWord {
  std::string_view text;
  bool LaunchOptions::*flag;
  bool command;      // a command comes first; an option may stand anywhere
  bool reads_rest;   // a command whose own arguments follow it (in command_args)
};

// Every argument the program knows, compared byte for byte. A new command or option is one line
// here (and its flag in LaunchOptions).
constexpr LaunchWord kLaunchWords[] = {
    {"--autostart", &LaunchOptions::autostart, false, false},
    {"--headless", &LaunchOptions::headless, false, false},
    {"--automation", &LaunchOptions::automation, false, false},
    {"--help", &LaunchOptions::help, false, false},
    {"-h", &LaunchOptions::help, false, false},
    {"--version", &LaunchOptions::version, false, false},
    {"-V", &LaunchOptions::version, false, false},
    {"login", &LaunchOptions::login, true, false},
    {"setup", &LaunchOptions::setup, true, true},
    {"phone-link", &LaunchOptions::phone_link, true, false},
    {"projects", &LaunchOptions::projects, true, true},
    {"encryption", &LaunchOptions::encryption, true, true},
    {"pair", &LaunchOptions::pair, true, true},
    // Hidden: the CLI starts it for a run in ask mode, with its own options after it.
    {approval_wire::kSubcommand, &LaunchOptions::approval_server, true, true},
};

const LaunchWord* find_word(std::string_view arg) {
  for (const auto& w : kLaunchWords) {
    if (w.text == arg) return &w;
  }
  return nullptr;
}

}  // namespace

LaunchOptions parse_launch_options(const std::vector<std::string>& argv) {
  LaunchOptions o;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    const LaunchWord* word = find_word(a);
    if (word && (!word->command || i == 1)) {
      o.*(word->flag) = true;
      if (word->reads_rest) {
        o.command_args.assign(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
        break;
      }
      continue;
    }
    // A mistyped option must not start the relay as if nothing had been typed.
    if (word) {
      o.error = "unexpected argument '" + a + "' (a command comes first)";
    } else if (!a.empty() && a.front() == '-') {
      o.error = "unknown option '" + a + "'";
    } else {
      o.error = "unknown command '" + a + "'";
    }
    break;
  }
  return o;
}

std::string usage_text() {
  return "Usage: farwick [--autostart] [--headless]\n"
         "       farwick login\n"
         "       farwick setup [--from FILE | --check]\n"
         "       farwick phone-link\n"
         "       farwick projects [add PATH [--name NAME] | remove NAME]\n"
         "       farwick encryption [on [--new-key] | off [--yes]]\n"
         "       farwick pair [CODE]\n"
         "\n"
         "Relays prompts from your remote client to the claude CLI on this computer.\n"
         "\n"
         "  --autostart   restore the saved sign-in and switch the relay on at start\n"
         "  --headless    run without a window or tray icon, until SIGINT or SIGTERM\n"
         "  login         sign in on the terminal and save the session for --autostart\n"
         "  setup         connect Farwick to your own Firebase project (checked before saving)\n"
         "  phone-link    show the link and QR code that set up the web app on your phone\n"
         "  projects      list, add or remove the folders your remote clients can choose\n"
         "  encryption    show, turn on or turn off end-to-end encryption on this computer\n"
         "  pair          offer this computer's key to a new device, or pair with a CODE\n"
         "  --version     print the version and exit\n"
         "  --help        print this help and exit\n";
}

}  // namespace farwick
