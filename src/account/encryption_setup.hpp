// Turning end-to-end encryption on and off for the signed-in account on this device, and what the
// account publishes about it: /sessions/{uid}/_encryption = {"keyId": "...", "since": server time}.
// Clients read that node to know encryption is on and which key the account uses; a computer never
// decides from it whether to run a prompt (that is its key file's business).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/account_key.hpp"
#include "platform/async.hpp"
#include "platform/branch_client.hpp"
#include "platform/result.hpp"

namespace farwick {

inline constexpr const char* kEncryptionNode = "_encryption";

// `encryption on` on a device without the account's key, when the account already has one.
inline constexpr std::string_view kAccountHasAnotherKey =
    "This account already uses end-to-end encryption; pair this computer with `farwick pair join` from a device "
    "that has the key.";

struct PublishedKey {
  std::string key_id;
  std::optional<std::int64_t> since_ms;  // when it was turned on (the server's time)
};

// `_encryption` as the account has it; nothing when encryption was never turned on. Invalid when the
// node is there but names no key id.
Task<Result<std::optional<PublishedKey>>> read_published_key(BranchClient& branch);

// Writes `_encryption` = {keyId, since: server time}, replacing what was there.
Task<Result<void>> publish_key(BranchClient& branch, std::string key_id);

// This device's copy of the key of account `uid` in `folder` (e2e-key.json). Nothing when there is
// none, or when the file holds another account's key; an error when a file is there but cannot be
// used (the relay then runs nothing plain, so it must not be taken for "off").
Result<std::optional<AccountKeys>> local_account_key(const std::filesystem::path& folder, std::string_view uid);

struct EncryptionState {
  bool on = false;          // a usable key of this account is on this device
  std::string key_id;       // of that key
  std::string fingerprint;  // key_fingerprint(key_id)
  std::string local_problem;  // a key file that is there but cannot be used, or another account's key
  std::optional<PublishedKey> published;  // `_encryption`; nothing: the account never turned it on
  std::string published_problem;          // `_encryption` could not be read

  // This device holds the very key the account publishes.
  bool agrees() const { return on && published && published->key_id == key_id; }
};

// Never fails: what could not be found out is said in the problem texts.
Task<EncryptionState> encryption_state(BranchClient& branch, std::filesystem::path folder);

enum class TurnedOn {
  MadeKey,      // a new key, saved here and published
  Published,    // this device's key was already here; now the account publishes it
  AlreadyOn,    // this device holds the key the account publishes: nothing to do
  ReplacedKey,  // --new-key: a new key replaced the one the account published
};

struct TurnOnOutcome {
  TurnedOn how = TurnedOn::AlreadyOn;
  std::string key_id;
  std::string fingerprint;
};

// Makes the account's key when it has none, saves it in `folder` (owner-only) and publishes its id.
// When `_encryption` names a key this device does not hold: Refused with kAccountHasAnotherKey,
// unless `new_key`, which makes a new key for every device (they must all pair again; texts sealed
// under the old key stay unreadable). The key is saved before it is published, so a failed write
// leaves a device that holds the key and an account that does not say so yet (run it again).
Task<Result<TurnOnOutcome>> turn_encryption_on(BranchClient& branch, std::filesystem::path folder, bool new_key);

// Forgets this device's key (e2e-key.json); the account and the other devices keep theirs.
Result<void> turn_encryption_off(const std::filesystem::path& folder);

}  // namespace farwick
