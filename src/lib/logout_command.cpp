#include "lib/logout_command.hpp"

#include <filesystem>
#include <iostream>

#include "crypto/account_key.hpp"
#include "crypto/account_key_file.hpp"
#include "lib/terminal_question.hpp"
#include "state/paths.hpp"
#include "state/session_store.hpp"

namespace farwick {
namespace {

constexpr const char* kUsage =
    "Usage: farwick logout [--yes]   sign out on this computer: forget the saved session and this computer's\n"
    "                                end-to-end key (--yes: without asking)\n";

int usage(const std::string& problem) {
  std::cerr << "farwick logout: " << problem << "\n" << kUsage;
  return 2;
}

int failed(const std::string& text) {
  std::cerr << "farwick logout: " << text << "\n";
  return 1;
}

// Whether anything stands where the key file goes: a file that cannot be read is a key too.
bool key_file_present(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::symlink_status(folder / std::string(kAccountKeyFileName), ec).type() !=
         std::filesystem::file_type::not_found;
}

}  // namespace

int run_logout_command(const std::vector<std::string>& args) {
  bool yes = false;
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (a != "--yes" && a != "-y") return usage("unexpected argument '" + a + "'");
    yes = true;
  }
  const auto folder = settings_folder();
  if (!folder) return failed("no home folder is known, so there is no settings folder");
  const bool has_key = key_file_present(*folder);
  if (has_key && !yes) {
    if (!stdin_is_terminal()) {
      return usage("this also removes this computer's end-to-end key, which may exist nowhere else: add --yes to "
                   "remove it without being asked");
    }
    auto held = load_account_key(*folder);
    const std::string which = held && held.value() ? " (key " + key_fingerprint(held.value()->keys.key_id) + ")" : "";
    const bool sure = ask_yes(
        "Signing out also removes this computer's end-to-end key" + which +
        ". It may exist nowhere else: unless another device is paired with it, the account's encrypted "
        "conversations can then be read nowhere. Sign out and remove the key? [y/N] ");
    if (!sure) {
      std::cout << "Nothing changed.\n";
      return 1;
    }
  }
  // The key first: a session left behind can be removed again, a key left behind would go on
  // opening this account's texts on a computer its owner thinks signed out.
  if (has_key) {
    if (auto forgotten = forget_account_key(*folder); !forgotten) return failed(forgotten.error());
  }
  if (auto removed = delete_session_from_disk(); !removed) return failed(removed.error());
  std::cout << (has_key ? "Signed out; this computer's end-to-end key is removed.\n" : "Signed out.\n");
  return 0;
}

}  // namespace farwick
