#include "account/encryption_setup.hpp"

#include <nlohmann/json.hpp>

#include "account/branch_request_error.hpp"
#include "crypto/account_key_file.hpp"
#include "platform/json_member.hpp"

namespace farwick {
namespace {

TurnOnOutcome outcome_of(TurnedOn how, const std::string& key_id) { return TurnOnOutcome{how, key_id, key_fingerprint(key_id)}; }

}  // namespace

Task<Result<std::optional<PublishedKey>>> read_published_key(BranchClient& branch) {
  DbPath path{kEncryptionNode};
  auto reply = co_await branch.get(std::move(path));
  if (!read_whole(reply)) co_return branch_request_error("read whether the account uses end-to-end encryption", reply);
  const auto node = nlohmann::json::parse(reply->body, nullptr, false);
  if (node.is_null()) co_return std::optional<PublishedKey>{};
  const std::string* key_id = json_string(node, "keyId");
  if (!key_id || key_id->empty()) {
    co_return Error{"The account's _encryption node names no key id.", ErrorKind::Invalid};
  }
  PublishedKey published{*key_id, std::nullopt};
  if (const auto* since = json_member(node, "since"); since && since->is_number_integer()) {
    published.since_ms = since->get<std::int64_t>();
  }
  co_return std::optional<PublishedKey>(std::move(published));
}

Task<Result<void>> publish_key(BranchClient& branch, std::string key_id) {
  const nlohmann::json record{{"keyId", std::move(key_id)}, {"since", {{".sv", "timestamp"}}}};
  DbPath path{kEncryptionNode};
  auto reply = co_await branch.put(std::move(path), record.dump());
  if (!written(reply)) co_return branch_request_error("publish the account's key id", reply);
  co_return Result<void>{};
}

Result<std::optional<AccountKeys>> local_account_key(const std::filesystem::path& folder, std::string_view uid) {
  auto stored = load_account_key(folder);
  if (!stored) return stored.failure();
  if (!stored.value() || stored.value()->uid != uid) return std::optional<AccountKeys>{};
  return std::optional<AccountKeys>(std::move(stored.value()->keys));
}

Task<EncryptionState> encryption_state(BranchClient& branch, std::filesystem::path folder) {
  EncryptionState state;
  auto stored = load_account_key(folder);
  if (!stored) {
    state.local_problem = stored.error();
  } else if (stored.value() && stored.value()->uid != branch.account().uid) {
    state.local_problem = "the key file on this computer belongs to another account";
  } else if (stored.value()) {
    state.on = true;
    state.key_id = stored.value()->keys.key_id;
    state.fingerprint = key_fingerprint(state.key_id);
  }
  auto published = co_await read_published_key(branch);
  if (published) {
    state.published = std::move(published.value());
  } else {
    state.published_problem = published.error();
  }
  co_return state;
}

Task<Result<TurnOnOutcome>> turn_encryption_on(BranchClient& branch, std::filesystem::path folder, bool new_key) {
  const std::string uid = branch.account().uid;
  auto local = local_account_key(folder, uid);
  if (!local) {
    co_return Error{local.error() + "; remove it with `farwick encryption off` first", local.kind()};
  }
  auto published = co_await read_published_key(branch);
  // A node that names no key is no key: --new-key or not, a new one replaces it.
  if (!published && published.kind() != ErrorKind::Invalid) co_return published.failure();
  const std::optional<PublishedKey> account = published ? std::move(published.value()) : std::nullopt;

  if (!new_key && local.value()) {
    const std::string& mine = local.value()->key_id;
    if (account && account->key_id == mine) co_return outcome_of(TurnedOn::AlreadyOn, mine);
    if (!account) {
      auto put = co_await publish_key(branch, mine);
      if (!put) co_return put.failure();
      co_return outcome_of(TurnedOn::Published, mine);
    }
  }
  if (!new_key && account) co_return Error{std::string(kAccountHasAnotherKey), ErrorKind::Refused};

  auto made = make_account_key();
  if (!made) co_return made.failure();
  auto saved = save_account_key(folder, uid, made.value());
  if (!saved) co_return saved.failure();
  auto put = co_await publish_key(branch, made->key_id);
  if (!put) co_return put.failure();
  co_return outcome_of(account ? TurnedOn::ReplacedKey : TurnedOn::MadeKey, made->key_id);
}

Result<void> turn_encryption_off(const std::filesystem::path& folder) { return forget_account_key(folder); }

}  // namespace farwick
