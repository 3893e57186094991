#include "daemon/cycle/relay_keys.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "crypto/account_key_file.hpp"
#include "platform/log.hpp"
#include "state/file_io.hpp"
#include "state/paths.hpp"

namespace farwick {
namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t ns_of(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

}  // namespace

RelayKeys::RelayKeys(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

std::shared_ptr<RelayKeys> RelayKeys::for_settings_folder() { return std::make_shared<RelayKeys>(settings_folder()); }

RelayKeys::FileMark RelayKeys::mark_now() const {
  FileMark m;
  struct stat st{};
  if (!folder_) return m;
  if (::lstat((*folder_ / kAccountKeyFileName).c_str(), &st) != 0) {
    // Gone, or not even to be looked at: the latter is a key that cannot be used.
    m.present = errno != ENOENT;
    m.mode = m.present ? static_cast<unsigned>(errno) : 0;
    return m;
  }
  m.present = true;
  m.device = static_cast<std::uint64_t>(st.st_dev);
  m.inode = static_cast<std::uint64_t>(st.st_ino);
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.mtime_ns = ns_of(st.st_mtim);
  m.ctime_ns = ns_of(st.st_ctim);
  m.mode = static_cast<unsigned>(st.st_mode);
  return m;
}

void RelayKeys::look_locked() {
  const FileMark now = mark_now();
  if (seen_ && *seen_ == now) return;
  seen_ = now;
  key_uid_.clear();
  keys_.reset();
  unusable_.clear();
  if (!folder_) return;
  auto loaded = load_account_key(*folder_);
  if (!loaded) {
    unusable_ = loaded.error();  // names the file and why, never its content
  } else if (*loaded) {
    key_uid_ = std::move((*loaded)->uid);
    keys_ = std::make_shared<const AccountKeys>(std::move((*loaded)->keys));
  }
}

KeySnapshot RelayKeys::snapshot_locked(std::string_view uid, std::string& why) const {
  KeySnapshot s;
  if (keys_ && key_uid_ == uid) {
    s.state = KeySnapshot::State::Held;
    s.texts = BranchTexts(std::string(uid), keys_);
    why = "End-to-end encryption is on (key " + key_fingerprint(keys_->key_id) +
          "): only prompts sealed by a paired device run";
  } else if (keys_) {
    s.state = KeySnapshot::State::Unusable;
    why = "The key file is another account's: no prompt runs until this computer is paired again "
          "(farwick pair CODE) or encryption is turned off here";
  } else if (!unusable_.empty()) {
    s.state = KeySnapshot::State::Unusable;
    why = "The end-to-end key cannot be used (" + unusable_ + "): no prompt runs until it is fixed";
  } else {
    why = "End-to-end encryption is off on this computer: prompts run as they are written";
  }
  return s;
}

KeySnapshot RelayKeys::snapshot(std::string_view uid) {
  std::lock_guard lk(mu_);
  look_locked();
  std::string why;
  KeySnapshot s = snapshot_locked(uid, why);
  // Once per change; a computer that never had a key says nothing, as before encryption existed.
  if (why != logged_ && (s.state != KeySnapshot::State::None || !logged_.empty())) log_line("[e2e] " + why);
  if (s.state != KeySnapshot::State::None || !logged_.empty()) logged_ = std::move(why);
  // The set of prompts that ran starts when the key is first seen, not at the first prompt: one
  // sent while the relay was stopped then still runs after a restart. (A failure is tried again
  // here and, at the latest, when a prompt is admitted.)
  if (s.state == KeySnapshot::State::Held && !ran_) (void)load_ran_locked(now_ms());
  return s;
}

Result<void> RelayKeys::load_ran_locked(std::int64_t now) {
  if (ran_) return {};
  if (!folder_) return Error{"no settings folder to keep the prompts that ran in", ErrorKind::Io};
  auto loaded = load_ran_messages(*folder_);
  if (loaded && *loaded) {
    ran_ = std::move(**loaded);
    return {};
  }
  // Unusable, it is set aside and the set starts at the present time: whether anything made
  // before ran here is no longer known. Missing, it starts when this computer got the key (the
  // file's time): nothing sealed under it can have run here before.
  std::int64_t floor = now;
  if (!loaded) {
    const auto file = *folder_ / kRanMessagesFileName;
    if (!keep_invalid_file(file, "e2e", loaded.error(), "started anew: prompts made before now are not run",
                           "; no prompt runs until it is removed")) {
      return loaded.failure();
    }
  } else if (seen_ && seen_->present && keys_) {
    floor = std::min(now, seen_->mtime_ns / 1'000'000);
  }
  RanMessages fresh(floor);
  if (auto saved = save_ran_messages(*folder_, fresh); !saved) return saved.failure();
  ran_ = std::move(fresh);
  return {};
}

Result<ReplayVerdict> RelayKeys::admit(std::string_view message_key) {
  std::lock_guard lk(mu_);
  const std::int64_t now = now_ms();
  if (auto ready = load_ran_locked(now); !ready) return ready.failure();
  const ReplayVerdict verdict = ran_->admit(message_key, now);
  if (verdict != ReplayVerdict::Fresh) return verdict;
  // Saved before it runs: a crash right after must not forget the run. Unsaved, it stays recorded
  // here all the same, and does not run.
  if (auto saved = save_ran_messages(*folder_, *ran_); !saved) return saved.failure();
  return verdict;
}

}  // namespace farwick
