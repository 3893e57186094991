// The command table's end-to-end encryption entries, for the control page's encryption panel:
//   get_encryption      {on, keyId, fingerprint, problem, account: {keyId, fingerprint} | null,
//                        accountProblem, agrees}
//   turn_encryption_on  {how: "made" | "published" | "already" , keyId, fingerprint}; refused with
//                       kAccountHasAnotherKey when the account uses a key this computer lacks
//   start_pairing       {code, link, qrSvg, expires, expiresIn} (page_pairing.hpp)
//   get_pairing         {state, expires, error}
//   cancel_pairing      null
//   join_with_code      {code} -> {keyId, fingerprint}
// The pairing code is in no error text and no log line.
#pragma once

#include <string>
#include <vector>

#include "lib/command_table.hpp"
#include "lib/page_pairing.hpp"

namespace farwick {

Task<CommandOutcome> get_encryption_command(CommandContext& c, std::vector<std::string> args);
Task<CommandOutcome> turn_encryption_on_command(CommandContext& c, std::vector<std::string> args);
Task<CommandOutcome> start_pairing_command(CommandContext& c, std::vector<std::string> args);
Task<CommandOutcome> get_pairing_command(CommandContext& c, std::vector<std::string> args);
Task<CommandOutcome> cancel_pairing_command(CommandContext& c, std::vector<std::string> args);
Task<CommandOutcome> join_with_code_command(CommandContext& c, std::vector<std::string> args);

}  // namespace farwick
