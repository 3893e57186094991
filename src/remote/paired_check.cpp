// Whether this device may write texts for the account's computers: with end-to-end encryption on,
// a computer runs only what opens under the account key, so a plain prompt (or one sealed under a
// key the account no longer uses) is refused here, before anything is written.
#include <iostream>

#include "crypto/account_key.hpp"
#include "platform/branch_schema.hpp"
#include "remote/exit_codes.hpp"
#include "remote/remote_commands.hpp"

namespace farwick::remote {
namespace {

// /sessions/{uid}/_encryption = {keyId, since}: written by the device that turned encryption on.
constexpr const char* kEncryption = "_encryption";
constexpr const char* kEncryptionKeyId = "keyId";

constexpr const char* kPairHint =
    "pair it with `farwick-remote pair`, using the code `farwick pair` shows on a computer that has the key";

}  // namespace

Task<int> check_paired(RemoteBranch& db) {
  const DeviceKey& key = db.device_key();
  if (!key.unusable.empty()) {
    std::cerr << "farwick-remote: this device's end-to-end key cannot be used, so nothing is sent; " << kPairHint
              << "\n";
    co_return kNotPaired;
  }
  const DbPath path{kEncryption};
  auto reply = co_await db.call("GET", path);
  if (!reply || !reply->ok()) co_return report_db_failure("reading whether the account uses end-to-end encryption", reply, db);
  if (reply->body.is_null()) co_return kOk;  // not turned on: texts as they are, or sealed by a paired device
  const std::string account_key = schema::string_field(reply->body, kEncryptionKeyId);
  if (!db.texts().sealing()) {
    std::cerr << "farwick-remote: this account uses end-to-end encryption and this device has no key"
              << (key.other_account ? " for it (the kept key is another account's)" : "")
              << ", so its computers would not run what it sends; " << kPairHint << "\n";
    co_return kNotPaired;
  }
  if (!account_key.empty() && account_key != db.texts().key_id()) {
    std::cerr << "farwick-remote: this device's key (" << key_fingerprint(db.texts().key_id())
              << ") is not the one the account uses now (" << key_fingerprint(account_key)
              << "), so its computers would not run what it sends; " << kPairHint << "\n";
    co_return kNotPaired;
  }
  co_return kOk;
}

}  // namespace farwick::remote
