// `farwick-remote pair`: takes the offer another device made, and keeps the key where farwick
// on this computer keeps it (e2e-key.json in the settings folder), for this account.
#include <iostream>

#include "account/pairing_flow.hpp"
#include "crypto/pairing_code.hpp"
#include "remote/exit_codes.hpp"
#include "remote/remote_commands.hpp"

namespace farwick::remote {

Task<int> run_pair(RemoteBranch& db, std::string code) {
  if (!parse_pairing_code(code)) {
    std::cerr << "farwick-remote: that is not a pairing code: it has 26 letters and digits, like XXXX-XXXX-…\n";
    co_return kUsage;
  }
  auto taken = co_await take_pairing_offer(db.branch(), std::move(code), db.settings().folder);
  if (!taken) {
    std::cerr << "farwick-remote: " << taken.error() << "\n";
    co_return taken.kind() == ErrorKind::Transport ? kUnreachable : kAnswerIsError;
  }
  std::cout << "Paired (key " << taken->fingerprint << ")\n";
  if (taken->offer_left) std::cerr << "farwick-remote: the offering device could not be told through the database; its offer expires by itself\n";
  co_return kOk;
}

}  // namespace farwick::remote
