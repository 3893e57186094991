/*
 * Runs both sides of a pairing from the terminal. Without arguments it publishes an offer, shows
 * it, and races the wait for a device against SIGINT and SIGTERM; with `join` or `-` it reads a
 * code and takes the offer behind it. Each side is a coroutine driven to its end by run_blocking,
 * and its result is the exit status. The account branch opened at the start of a side has to stay
 * alive until that side is done, since the later calls work through it.
 */
#include "lib/pair_command.hpp"

#include <signal.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <iostream>
#include <iterator>

#include "account/encryption_setup.hpp"
#include "account/pairing_flow.hpp"
#include "account/pairing_link.hpp"
#include "lib/account_branch.hpp"
#include "lib/loop_timing_env.hpp"
#include "lib/terminal_question.hpp"
#include "platform/qr_code.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"

namespace farwick {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr const char* kUsage =
    "Usage: farwick pair        offer this computer's key to a new device: shows a one-time code, its QR code\n"
    "                           and link, and waits until a device pairs (10 minutes at most)\n"
    "       farwick pair join   pair this computer with the code another device shows, typed when asked\n"
    "       farwick pair -      the same, the code read from standard input\n";

// On the command line the code could be read by every user of this computer while pairing runs
// (/proc/<pid>/cmdline), and the shell would keep it in its history.
constexpr const char* kCodeArgumentRefused =
    "a pairing code is not taken on the command line, where every user of this computer can read it "
    "and the shell keeps it in its history: run `farwick pair join` and type it, or pipe it to `farwick pair -`";

// Prints the problem and the usage on stderr; 2 keeps a mistyped command apart from a pairing that
// failed, which is 1.
int usage(const std::string& problem) {
  std::cerr << "farwick pair: " << problem << "\n" << kUsage;
  return 2;
}

int failed(const std::string& text) {
  std::cerr << "farwick pair: " << text << "\n";
  return 1;
}

// "10 minutes" rather than "600 s".
std::string lifetime_text(std::chrono::milliseconds lifetime) {
  // The cast rounds down, so the comparison below lets through whole minutes alone: 600000 ms
  // gives 10 and "10 minutes", while 150 s gives 2, which is not equal, and goes to duration_text,
  // as does anything under two minutes.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(lifetime);
  if (minutes.count() >= 2 && minutes == lifetime) return std::to_string(minutes.count()) + " minutes";
  return duration_text(lifetime);
}

void show_offer(const MadeOffer& offer, const AppConfig& config, PairingTiming timing) {
  std::cout << "Pairing code: " << offer.code << "\n\n";
  // The link sets up and pairs a phone in one scan; without the web app's address the code alone.
  auto link = phone_link_for(config);
  const std::string url = link ? pairing_link_url(link.value(), offer.code) : std::string();
  auto qr = make_qr_code(url.empty() ? offer.code : url);
  // A QR code that cannot be made is left out without a word, as the code above is enough to pair.
  if (qr) std::cout << qr_terminal_text(qr.value(), ::isatty(STDOUT_FILENO) == 1) << "\n";
  if (!url.empty()) std::cout << "Or open on the phone: " << url << "\n\n";
  std::cout << "On another computer: farwick pair join; with farwick-remote: farwick-remote pair.\n"
            << "Waiting for a device to pair (the code expires in " << lifetime_text(timing.lifetime)
            << "; Ctrl-C withdraws it)." << std::endl;
}

Task<bool> interrupted(asio::signal_set& signals) {
  // The error arrives as a value instead of an exception. When the other side of the race wins,
  // this wait is cancelled, `ec` is set and the result is false.
  auto [ec, number] = co_await signals.async_wait(as_tuple_awaitable);
  (void)number;
  co_return !ec;
}

Task<int> offer(SharedState state, std::filesystem::path folder) {
  // From before the offer is written: a Ctrl-C at any point withdraws it.
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  auto ex = co_await asio::this_coro::executor;
  auto opened = co_await open_account_branch(state, ex);
  if (!opened) co_return failed(opened.error());
  // A reference into `opened`, which therefore has to outlive the wait below.
  BranchClient& branch = opened.value()->branch();
  auto keys = co_await key_to_offer(branch, folder);
  if (!keys) co_return failed(keys.error());
  const PairingTiming timing = pairing_timing_from_env();
  auto made = co_await publish_pairing_offer(branch, keys.value(), timing);
  if (!made) co_return failed(made.error());
  show_offer(made.value(), co_await state->config.get(), timing);
  // The first side to finish cancels the other, and `||` resumes once both have ended. A signal
  // that came while the offer was being published was queued by the signal set, so it ends this
  // wait at once. Index 0 is the offer's own end, index 1 the signal.
  auto ended = co_await (see_offer_through(branch, made.value(), timing) || interrupted(signals));
  if (ended.index() == 1) {
    std::cout << "Pairing cancelled; the offer is withdrawn.\n";
    co_return 130;
  }
  const auto& end = std::get<0>(ended);
  if (!end) co_return failed(end.error());
  switch (end.value()) {
    case OfferEnd::Taken:
      std::cout << "Paired a device.\n";
      co_return 0;
    case OfferEnd::Removed:
      std::cout << kOfferRemovedText << "\n";
      co_return 1;
    case OfferEnd::Expired:
      std::cout << "No device paired in time.\n";
      co_return 1;
    case OfferEnd::Cancelled:
      std::cout << "Pairing cancelled; the offer is withdrawn.\n";
      co_return 130;
  }
  co_return 1;
}

Task<int> take(SharedState state, std::filesystem::path folder, std::string code) {
  auto ex = co_await asio::this_coro::executor;
  auto opened = co_await open_account_branch(state, ex);
  if (!opened) co_return failed(opened.error());
  auto taken = co_await take_pairing_offer(opened.value()->branch(), std::move(code), folder);
  if (!taken) co_return failed(taken.error());
  std::cout << "Paired (key " << taken->fingerprint << ")\n";
  // The pairing itself has succeeded, so this is a note on stderr and the status stays 0.
  if (taken->offer_left) {
    std::cerr << "farwick pair: the offering device could not be told through the database; its offer expires by "
                 "itself.\n";
  }
  co_return 0;
}

}  // namespace

int run_pair_command(SharedState state, const std::vector<std::string>& args) {
  const auto folder = settings_folder();
  if (!folder) return failed("no home folder is known, so there is no settings folder");
  if (args.empty()) return run_blocking<int>([&]() { return offer(state, *folder); });
  if (args[0] == "--help" || args[0] == "-h") {
    std::cout << kUsage;
    return 0;
  }
  // Anything more than these words is most likely the code itself.
  if (args.size() > 1 || (args[0] != "join" && args[0] != "-")) return usage(kCodeArgumentRefused);
  std::string code;
  // The kind of input decides, not the word: `join` with piped input reads the pipe, and `-` on a
  // terminal asks.
  if (stdin_is_terminal()) {
    auto typed = ask_hidden_line("Pairing code (not shown as you type): ");
    if (!typed) return usage("no pairing code given");
    code = std::move(*typed);
  } else {
    code.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  return run_blocking<int>([&]() { return take(state, *folder, std::move(code)); });
}

}  // namespace farwick
