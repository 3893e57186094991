/*
 * Sets the program up with a Firebase project, checks saved settings, and shows the link that sets
 * up a phone. run_setup chooses between a check, a configuration read from a file or standard
 * input, and a dialogue. The last two turn their input into ServiceSettings and meet in
 * check_and_save, which reports success only when the services accepted the settings and they were
 * saved. The dialogue then goes on to sign in. Its questions are written to stderr and its
 * findings to stdout.
 */
#include "lib/setup_dialogue.hpp"

#include <stdio_ext.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <iterator>

#include "account/firebase_web_config.hpp"
#include "account/phone_link.hpp"
#include "account/service_setup.hpp"
#include "lib/headless.hpp"
#include "platform/qr_code.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "state/file_io.hpp"
#include "state/paths.hpp"
#include "state/session_store.hpp"

namespace farwick {
namespace {

constexpr const char* kSetupUsage =
    "Usage: farwick setup               ask for the project's web configuration, check it, save it, sign in\n"
    "       farwick setup --from FILE   take it from FILE (- for standard input) without asking\n"
    "       farwick setup --check       check the saved settings and say what is wrong\n";

constexpr const char* kWhereConfig =
    "In the Firebase console (https://console.firebase.google.com) open your project, then Project settings →\n"
    "General → Your apps, pick your web app (or Add app → Web) and copy the configuration shown under\n"
    "SDK setup and configuration → Config.\n";

void print_findings(const ProjectCheck& check) {
  for (const auto& f : check.findings) {
    const char* mark = f.level == CheckFinding::Passed ? "ok" : f.level == CheckFinding::Warning ? "warning" : "problem";
    std::cout << "  " << mark << ": " << f.text << "\n";
  }
}

// For messages only; without a settings folder the bare file name has to do.
std::string config_file_path() {
  auto folder = settings_folder();
  return folder ? path_text(*folder / "config.json") : std::string("config.json");
}

// Checks and saves; prints what the services said. True when saved; `sign_up_open` tells whether
// strangers can create accounts.
bool check_and_save(SharedState state, const ServiceSettings& wanted, bool* sign_up_open = nullptr) {
  // std::endl flushes, so the line is on the screen while the check blocks.
  std::cout << "Checking with Firebase…" << std::endl;
  auto outcome = run_blocking<Result<SetupOutcome>>([&]() { return set_up_service(state, wanted); });
  // Three things can go wrong, each with its own message: the set-up could not be carried out, the
  // project did not pass the check, or it passed and the file could not be written.
  if (!outcome) {
    std::cout << "  problem: " << outcome.error() << "\nNothing was saved.\n";
    return false;
  }
  print_findings(outcome->check);
  // Set before the check's verdict is looked at, but left untouched when the set-up itself failed,
  // so the caller has to initialise it.
  if (sign_up_open) *sign_up_open = outcome->check.sign_up_open();
  if (!outcome->check.passed()) {
    std::cout << "Nothing was saved. Put the above right and run `farwick setup` again.\n";
    return false;
  }
  if (!outcome->saved) {
    std::cout << "  problem: " << outcome->save_error << "\nNothing was saved.\n";
    return false;
  }
  std::cout << "Saved to " << config_file_path() << ".\n";
  if (!outcome->settings.webapp_url.empty()) std::cout << "Web app: " << outcome->settings.webapp_url << "\n";
  return true;
}

int setup_check(SharedState state) {
  const AppConfig config = run_blocking<AppConfig>([&]() { return state->config.get(); });
  // Settings that are missing or malformed are reported here, before any request is made.
  if (auto problem = service_settings_problem(config)) {
    std::cout << "  problem: " << *problem << "\nRun `farwick setup`.\n";
    return 1;
  }
  auto settings = normalize_service_settings({config.firebase_api_key, config.firebase_db_url, config.webapp_url});
  if (!settings) {
    std::cout << "  problem: " << settings.error() << "\nRun `farwick setup`.\n";
    return 1;
  }
  std::cout << "Checking " << config_file_path() << " with Firebase…" << std::endl;
  // A session saved on this computer is taken as the sign that the owner has an account already,
  // and check_project is told so.
  const bool owner_signed_up = load_session_from_disk().has_value();
  auto check = run_blocking<ProjectCheck>([&]() { return check_project(settings.value(), owner_signed_up); });
  print_findings(check);
  if (!check.passed()) {
    std::cout << "Put the above right (or run `farwick setup` with a new configuration).\n";
    return 1;
  }
  return 0;
}

int setup_from(SharedState state, const std::string& source) {
  std::string text;
  if (source == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    auto read = read_small_file(source);
    if (!read) {
      std::cerr << "farwick: " << read.error() << "\n";
      return 1;
    }
    text = std::move(read).value();
  }
  auto parsed = parse_firebase_web_config(text);
  if (!parsed) {
    std::cout << "  problem: " << parsed.error() << "\nNothing was saved.\n";
    return 1;
  }
  // Signing in is left to `farwick login`, since standard input may just have been read to its
  // end.
  if (!check_and_save(state, service_settings_from(parsed.value()))) return 1;
  std::cout << "Next: `farwick login` signs this computer in; `farwick phone-link` sets up your phone.\n";
  return 0;
}

// False means that the input ended or failed. An empty line is an answer and gives true, so
// callers have to tell the two apart.
bool ask_line(const std::string& question, std::string& answer) {
  std::cerr << question << std::flush;
  return static_cast<bool>(std::getline(std::cin, answer));
}

// The console's snippet goes on after the object ("// Initialize Firebase", initializeApp…): on a
// terminal the rest of a paste is dropped, so that it does not answer the questions that follow.
void drop_rest_of_paste() {
  // Piped input has to stay: its next lines are the answers to the questions that follow.
  if (!::isatty(STDIN_FILENO)) return;
  ::usleep(200'000);  // a paste arrives in pieces
  ::tcflush(STDIN_FILENO, TCIFLUSH);
  ::__fpurge(stdin);  // and what stdio has read ahead of std::cin
}

// The pasted configuration, up to the brace that closes the object holding apiKey (comments,
// imports and blank lines around it included), or up to an empty line when it has no braces. A
// first line that is a key and nothing else is the Web API key on its own.
std::string read_pasted_config(bool& key_only) {
  // Braces are counted over the lines read so far. `import { initializeApp } from "firebase/app";`
  // brings the depth to 1 and back to 0 but holds no key, so reading goes on; `const
  // firebaseConfig = {` makes it 1, the apiKey line meets the key condition, and `};` brings it to
  // 0 and ends the loop.
  key_only = false;
  std::string text, line;
  int depth = 0;
  bool braces = false;
  while (std::getline(std::cin, line)) {
    const auto trimmed = trim_unicode_space(line);
    // Blank lines before the first text are skipped; after it they can end a configuration without
    // braces.
    if (text.empty() && trimmed.empty()) continue;
    // Tried on the first line with text only, since `text` is filled from then on. A line of a
    // configuration holds a space, colon, quote or brace, which keeps it from passing for a key.
    if (text.empty() && trimmed.find_first_not_of(
                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string_view::npos) {
      key_only = true;
      return std::string(trimmed);
    }
    text += line + "\n";
    for (char c : line) {
      if (c == '{') ++depth, braces = true;
      if (c == '}') --depth;
    }
    const bool has_key = text.find("apiKey") != std::string::npos || text.find("firebase_api_key") != std::string::npos;
    // `braces` tells a closed object from one that never opened, as the depth is 0 in both cases.
    // Input that ends early leaves the loop too, and the parser judges what was read.
    if (has_key && depth <= 0 && (braces || trimmed.empty())) break;
  }
  drop_rest_of_paste();
  return text;
}

int setup_dialogue(SharedState state) {
  std::cerr << "Set up Farwick with your own Firebase project.\n" << kWhereConfig
            << "Paste it here (it ends with its closing brace), or type the Web API key alone:\n";
  bool key_only = false;
  const std::string pasted = read_pasted_config(key_only);
  // Empty only when the input ended before any line with text.
  if (pasted.empty()) {
    std::cerr << "farwick: nothing was given; nothing was saved\n";
    return 1;
  }
  ServiceSettings wanted;
  if (key_only) {
    wanted.api_key = pasted;
    if (!ask_line("Database URL (top of Build → Realtime Database → Data): ", wanted.db_url)) {
      std::cerr << "farwick: no database URL given; nothing was saved\n";
      return 1;
    }
    // No configuration names a web app here, so the address is derived from the database URL;
    // without a result it stays empty and the question below suggests nothing.
    wanted.webapp_url = default_webapp_url({}, {}, wanted.db_url).value_or("");
  } else {
    auto parsed = parse_firebase_web_config(pasted);
    if (!parsed) {
      std::cout << "  problem: " << parsed.error() << "\nNothing was saved.\n";
      return 1;
    }
    wanted = service_settings_from(parsed.value());
    if (wanted.db_url.empty()) {
      std::cerr << "The configuration has no databaseURL (the console adds it once the Realtime Database exists).\n";
      if (!ask_line("Database URL (top of Build → Realtime Database → Data): ", wanted.db_url)) {
        std::cerr << "farwick: no database URL given; nothing was saved\n";
        return 1;
      }
      // An address given in the configuration wins over the derived one.
      if (wanted.webapp_url.empty()) wanted.webapp_url = default_webapp_url({}, {}, wanted.db_url).value_or("");
    }
  }
  std::string webapp;
  const std::string question =
      wanted.webapp_url.empty()
          ? "Web app address (where `firebase deploy --only hosting` put it; Enter to leave it out): "
          : "Web app address [" + wanted.webapp_url + "]: ";
  // Enter, a line of blanks or the end of the input keeps the suggested address, or none.
  if (ask_line(question, webapp) && webapp.find_first_not_of(" \t\r") != std::string::npos) wanted.webapp_url = webapp;

  bool sign_up_open = false;
  // Signing in comes after the save, so a project that failed its check does not get as far as an
  // account.
  if (!check_and_save(state, wanted, &sign_up_open)) return 1;

  std::string answer;
  // When the input ends here the set-up itself is done, so the status is 0.
  if (!ask_line("Now sign this computer in. Create a new account (a new project has none yet)? [y/N] ", answer)) {
    std::cout << "Not signed in: run `farwick login` when you are ready.\n";
    return 0;
  }
  // Only the first character counts: "y" and "Yes" create an account, while Enter or anything else
  // signs in to an existing one.
  const bool create = !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
  const int signed_in = run_terminal_sign_in(state, create);
  if (signed_in != 0) {
    std::cout << "The settings are saved; run `farwick login` to try signing in again.\n";
    return 1;
  }
  // Said only after the sign-in succeeded: with sign-up closed any earlier, the account could not
  // have been created from here.
  if (sign_up_open) {
    std::cout << "Your account exists now: close the project to strangers, who could create accounts too: "
              << kCloseSignUpSteps << ".\n";
  }
  std::cout << "Next: `farwick phone-link` shows the link and QR code that set up your phone.\n";
  return 0;
}

}  // namespace

int run_setup(SharedState state, const std::vector<std::string>& args) {
  std::optional<std::string> from;
  bool check = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A --from without a value does not match here and ends as an unknown argument. A repeated
    // --from replaces the earlier one.
    if (args[i] == "--from" && i + 1 < args.size()) {
      from = args[++i];
    } else if (args[i] == "--check") {
      check = true;
    } else if (args[i] == "--help" || args[i] == "-h") {
      std::cout << kSetupUsage;
      return 0;
    } else {
      std::cerr << "farwick setup: unknown argument " << args[i] << "\n" << kSetupUsage;
      return 2;
    }
  }
  // One reads the saved settings and the other replaces them, so neither could be dropped
  // silently.
  if (check && from) {
    std::cerr << "farwick setup: --check and --from do not go together\n" << kSetupUsage;
    return 2;
  }
  if (check) return setup_check(std::move(state));
  if (from) return setup_from(std::move(state), *from);
  return setup_dialogue(std::move(state));
}

int run_phone_link(SharedState state) {
  const AppConfig config = run_blocking<AppConfig>([&]() { return state->config.get(); });
  auto link = phone_link_for(config);
  if (!link) {
    std::cerr << "farwick: " << link.error() << "\n";
    return 1;
  }
  const std::string url = phone_link_url(link.value());
  auto qr = make_qr_code(url);
  std::cout << "Open this link on your phone, or scan the code, to set up the Farwick web app:\n\n" << url << "\n\n";
  // The link has been printed by now, so a QR code that cannot be made is reported without
  // changing the exit status.
  if (qr) std::cout << qr_terminal_text(qr.value(), ::isatty(STDOUT_FILENO) == 1) << "\n";
  else std::cerr << "farwick: " << qr.error() << "\n";
  std::cout << "The link carries the project's Web API key and database address, no password or sign-in.\n";
  return 0;
}

}  // namespace farwick
