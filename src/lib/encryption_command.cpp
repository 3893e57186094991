/*
 * Carries out the `encryption` words of the command line: run_encryption_command parses them, then
 * show, turn_on, turn_off or turn_off_for_account does the work and returns the exit status.
 * Showing and turning on need the account's branch, so they are coroutines that run_blocking
 * drives to their end. Both ways of turning off work from the settings folder, one of them also
 * from the saved session, and are plain functions. Results go to stdout; failures, usage mistakes
 * and the new-key warning go to stderr. A declined question changes nothing and ends in status 1.
 */
#include "lib/encryption_command.hpp"

#include <iostream>

#include "account/encryption_setup.hpp"
#include "crypto/account_key_file.hpp"
#include "crypto/encryption_memory.hpp"
#include "lib/account_branch.hpp"
#include "lib/terminal_question.hpp"
#include "platform/runtime.hpp"
#include "state/paths.hpp"
#include "state/session_store.hpp"

namespace farwick {
namespace {

constexpr const char* kUsage =
    "Usage: farwick encryption                 whether end-to-end encryption is on here, and the key's fingerprint\n"
    "       farwick encryption on [--new-key]  turn it on (makes the account's key when it has none)\n"
    "       farwick encryption off [--yes]     forget this computer's key\n"
    "       farwick encryption off --account [--yes]\n"
    "                                          also let this computer run plain prompts of the account again\n";

constexpr const char* kNewKeyWarning =
    "A new key replaces the account's key: every device must pair again (`farwick pair`), and texts written "
    "under the old key stay unreadable.";

// Returns the status for a usage mistake, so that a caller can report and leave in one statement;
// failed() does the same for work that was refused or went wrong.
int usage(const std::string& problem) {
  std::cerr << "farwick encryption: " << problem << "\n" << kUsage;
  return 2;
}

int failed(const std::string& text) {
  std::cerr << "farwick encryption: " << text << "\n";
  return 1;
}

// Reports two separate findings, this computer's key and then the account's record. In each half
// the problem text is tested first, so a key that cannot be used is not reported as off, nor an
// unreadable record as an account without encryption.
void print_state(const EncryptionState& s) {
  if (!s.local_problem.empty()) {
    std::cout << "End-to-end encryption: this computer's key cannot be used (" << s.local_problem
              << "); the relay runs no plain prompt meanwhile. `farwick encryption off` removes it.\n";
  } else if (s.on) {
    std::cout << "End-to-end encryption: on on this computer (key " << s.fingerprint << ")\n";
  } else {
    std::cout << "End-to-end encryption: off on this computer\n";
  }
  if (!s.published_problem.empty()) {
    std::cout << "The account's setting could not be read: " << s.published_problem << "\n";
  } else if (!s.published) {
    std::cout << (s.on ? "The account does not publish this key yet: `farwick encryption on` does.\n"
                       : "The account does not use end-to-end encryption; `farwick encryption on` turns it on.\n");
  } else if (s.agrees()) {
    std::cout << "The account uses the same key.\n";
  } else if (!s.on) {
    // A record exists but agrees() was false. Here that is because no key is on at this computer;
    // in the last branch a key is on but differs from the published one. The fingerprint shown is
    // worked out from the record's key id.
    std::cout << "The account uses end-to-end encryption (key " << key_fingerprint(s.published->key_id)
              << "): pair this computer with `farwick pair join` from a device that has the key.\n";
  } else {
    std::cout << "The account uses another key (" << key_fingerprint(s.published->key_id)
              << "): pair this computer with `farwick pair join` from a device that has it.\n";
  }
}

// Only a failure to open the account gives status 1. A local key problem or an unreadable record
// is part of the printed state and still ends in 0.
Task<int> show(SharedState state, std::filesystem::path folder) {
  auto ex = co_await asio::this_coro::executor;
  auto opened = co_await open_account_branch(state, ex);
  if (!opened) co_return failed(opened.error());
  const EncryptionState s = co_await encryption_state(opened.value()->branch(), folder);
  print_state(s);
  co_return 0;
}

Task<int> turn_on(SharedState state, std::filesystem::path folder, bool new_key) {
  auto ex = co_await asio::this_coro::executor;
  auto opened = co_await open_account_branch(state, ex);
  if (!opened) co_return failed(opened.error());
  auto on = co_await turn_encryption_on(opened.value()->branch(), folder, new_key);
  if (on) {
    // Known from now on, whatever the database says later (encryption_memory.hpp).
    if (auto kept = remember_encryption(folder, opened.value()->branch().account().uid); !kept) {
      // Encryption is already on at this point, so a failure to remember it is only reported and
      // the status stays 0.
      std::cerr << "farwick encryption: could not remember that this account encrypts: " << kept.error() << "\n";
    }
  }
  if (!on) {
    // This refusal is matched by kind and text together, and its text is printed without the
    // command's prefix. Any other error goes through failed(); both end in status 1.
    if (on.kind() == ErrorKind::Refused && on.error() == kAccountHasAnotherKey) {
      std::cerr << kAccountHasAnotherKey << "\n";
      co_return 1;
    }
    co_return failed(on.error());
  }
  switch (on->how) {
    case TurnedOn::MadeKey:
      std::cout << "End-to-end encryption is on (key " << on->fingerprint
                << "). Pair your other devices with `farwick pair`.\n";
      break;
    case TurnedOn::Published:
      std::cout << "End-to-end encryption is on with this computer's key (key " << on->fingerprint << ").\n";
      break;
    case TurnedOn::AlreadyOn:
      std::cout << "End-to-end encryption is already on (key " << on->fingerprint << ").\n";
      break;
    case TurnedOn::ReplacedKey:
      std::cout << "End-to-end encryption uses a new key (key " << on->fingerprint
                << "). Pair every other device again with `farwick pair`.\n";
      break;
  }
  co_return 0;
}

int turn_off(const std::filesystem::path& folder, bool yes) {
  auto held = load_account_key(folder);
  // Only a successful load that found no key counts as already off. A key file that fails to load
  // falls through to the removal below, which is how an unusable key can be cleared.
  if (held && !held.value()) {
    std::cout << "End-to-end encryption is already off on this computer.\n";
    return 0;
  }
  if (!yes) {
    // With no terminal there is nobody to ask, so this ends as a usage mistake (2) before anything
    // is touched, unlike a declined question (1).
    if (!stdin_is_terminal()) return usage("add --yes to forget this computer's key without being asked");
    const bool sure = ask_yes(
        "Forget this computer's key? It then runs plain prompts again and cannot read encrypted texts until it is "
        "paired again. [y/N] ");
    if (!sure) {
      std::cout << "Nothing changed.\n";
      return 1;
    }
  }
  auto forgotten = turn_encryption_off(folder);
  if (!forgotten) return failed(forgotten.error());
  std::cout << "This computer's key is forgotten: end-to-end encryption is off here (the account's other devices "
               "keep theirs).\n";
  return 0;
}

// Forgets that the signed-in account uses encryption (encryption_memory.hpp), and the key.
int turn_off_for_account(const std::filesystem::path& folder, bool yes) {
  // The account signed in here (session.json names it, no network needed).
  const auto saved = load_session_from_disk();
  const std::string uid = saved ? saved->uid : std::string();
  // Covers both a missing session and one without a uid. The uid is needed further down to name
  // the account to forget, so this is settled before any question is asked or the key is removed.
  if (uid.empty()) return failed("not signed in: the account to turn encryption off for is the one signed in here");
  if (!yes) {
    if (!stdin_is_terminal()) return usage("add --yes to let this computer run plain prompts again without being asked");
    std::cout << "This computer has seen this account use end-to-end encryption, so it runs no plain prompt of it, "
                 "whatever the database says. Turning that off forgets this computer's key too, and from then on it "
                 "runs plain prompts again: anyone who can write the account's database could then run prompts here "
                 "if the account's encryption record is deleted.\n";
    if (!ask_yes("Run plain prompts of this account on this computer again? [y/N] ")) {
      std::cout << "Nothing changed.\n";
      return 1;
    }
  }
  // Removes a key that loads and also one that cannot be loaded; only a clean "no key" skips the
  // step. If forgetting the account then fails, the key is already gone, and a second run passes
  // over this step and tries the rest again.
  if (auto held = load_account_key(folder); !held || held.value()) {
    if (auto forgotten = turn_encryption_off(folder); !forgotten) return failed(forgotten.error());
  }
  auto forgot = forget_encryption(folder, uid);
  if (!forgot) return failed(forgot.error());
  std::cout << "End-to-end encryption is off for this account on this computer: it runs plain prompts again, and "
               "learns anew if the account turns encryption on.\n";
  return 0;
}

}  // namespace

int run_encryption_command(SharedState state, const std::vector<std::string>& args) {
  const auto folder = settings_folder();
  if (!folder) return failed("no home folder is known, so there is no settings folder");
  // Has to come before the checks below, which read args[0].
  if (args.empty()) return run_blocking<int>([&]() { return show(state, *folder); });
  if (args[0] == "--help" || args[0] == "-h") {
    std::cout << kUsage;
    return 0;
  }
  if (args[0] == "on") {
    bool new_key = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] != "--new-key") return usage("unexpected argument '" + args[i] + "'");
      new_key = true;
    }
    if (new_key) {
      std::cerr << kNewKeyWarning << "\n";
      // Without a terminal the question is skipped and --new-key itself counts as the answer; the
      // warning has been printed either way.
      if (stdin_is_terminal() && !ask_yes("Make a new key? [y/N] ")) {
        std::cout << "Nothing changed.\n";
        return 1;
      }
    }
    return run_blocking<int>([&]() { return turn_on(state, *folder, new_key); });
  }
  if (args[0] == "off") {
    bool yes = false, account = false;
    // Both flags are collected before anything runs, so `off --yes --account` and `off --account
    // --yes` do the same, and an unknown word stops the command with nothing changed.
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--account") {
        account = true;
        continue;
      }
      if (args[i] != "--yes" && args[i] != "-y") return usage("unexpected argument '" + args[i] + "'");
      yes = true;
    }
    return account ? turn_off_for_account(*folder, yes) : turn_off(*folder, yes);
  }
  return usage("unknown command '" + args[0] + "'");
}

}  // namespace farwick
