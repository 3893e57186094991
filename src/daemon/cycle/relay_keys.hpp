// The account key as the relay holds it: e2e-key.json in the settings folder, looked at again on
// every use and by the heartbeat every second, so `farwick encryption on|off` or `farwick pair
// CODE` run beside a running relay take effect without a restart. A look is one stat; the file is
// read again only when it changed.
//
// Fail closed: a key file that is there but cannot be used (unreadable, a folder in its place,
// invalid, readable by others, another account's) makes the computer refuse every prompt, as
// one with a key refuses prompts that do not open. Why is logged once per change, never the key.
//
// It also keeps the replay guard's set (e2e-ran.json beside the key): one set for the settings
// folder whatever key is held, since push ids never repeat and its floor only refuses old keys.
// A missing set starts when this computer got the key (the key file's time); one that cannot be
// read is set aside and starts at the present time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/branch_texts.hpp"
#include "crypto/ran_messages.hpp"
#include "platform/result.hpp"

namespace farwick {

// What one prompt's run seals and opens with, taken once when it is claimed.
struct KeySnapshot {
  enum class State {
    None,      // no key file: texts pass as they are, as before encryption existed
    Held,      // this account's key: only prompts that open at their place run
    Unusable,  // a key file that cannot be used: no prompt runs
  };
  State state = State::None;
  BranchTexts texts;  // sealing() exactly when Held

  // Only end-to-end encrypted prompts may run (with or without a key to open them).
  bool strict() const { return state != State::None; }
};

class RelayKeys {
 public:
  // `folder` is the settings folder; without one there is never a key.
  explicit RelayKeys(std::optional<std::filesystem::path> folder);
  // For the settings folder of this process (settings_folder()).
  static std::shared_ptr<RelayKeys> for_settings_folder();

  // The key now, for the signed-in account `uid`.
  KeySnapshot snapshot(std::string_view uid);

  // The replay guard (ran_messages.hpp), on the set kept beside the key: Fresh means recorded and
  // saved, so the prompt may run. An error when the set cannot be saved: the prompt must not run.
  Result<ReplayVerdict> admit(std::string_view message_key);

 private:
  // What a look at the file compares: a new file (replaced atomically), a rewrite or a chmod
  // each change one of these.
  struct FileMark {
    bool present = false;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    unsigned mode = 0;
    bool operator==(const FileMark&) const = default;
  };
  FileMark mark_now() const;
  void look_locked();
  KeySnapshot snapshot_locked(std::string_view uid, std::string& why) const;
  Result<void> load_ran_locked(std::int64_t now_ms);

  std::optional<std::filesystem::path> folder_;
  std::mutex mu_;
  std::optional<FileMark> seen_;  // nothing before the first look
  // What the file held at the last look: the key and its account, or why it cannot be used.
  std::string key_uid_;
  std::shared_ptr<const AccountKeys> keys_;
  std::string unusable_;
  std::string logged_;  // the last state logged, so each change is logged once
  std::optional<RanMessages> ran_;  // loaded at the first admission
};

}  // namespace farwick
