// relay.json: how the relay runs prompts, beside config.json (whose written form stays as it is,
// so older files still load).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "state/run_mode.hpp"

namespace farwick {

struct RelayOptions {
  bool context = true;         // "context": a conversation's prompts run in one CLI session
  bool force_polling = false;  // "forcePolling": poll the database instead of its event stream,
                               // for networks that cannot carry event streams
  bool auto_update = true;     // "autoUpdate": a newer signed release found is installed (false:
                               // only reported)
  // "permissions": the loosest mode this computer runs: "skip" (all four), "accept-edits" or "ask"
  // (Plan and Ask). Any other word is "ask": a limit that cannot be read is never looser.
  RunMode mode_limit = RunMode::Skip;
  std::vector<std::string> models = default_models();  // "models": the names a prompt may ask for
  std::chrono::seconds approval_timeout{600};  // "approvalTimeout": how long a decision is waited for
  bool notifications = true;  // "notifications": false sends no push notification from this computer
  std::chrono::seconds notify_after{20};  // "notifyAfter": an answer is pushed only for runs at least this long (0: every run)
  bool operator==(const RelayOptions&) const = default;
};

// {"context": …, "forcePolling": …} with two-space indent and a final line break; "autoUpdate"
// only when it is off, "permissions" only when not "skip", "models" and "approvalTimeout" only
// when not the default, so files written before they existed keep their form; "notifications" only
// when off, "notifyAfter" only when not the default.
std::string relay_options_text(const RelayOptions& options);

// Reads relay.json text. A missing key keeps its default and other keys are ignored; Invalid, with
// the reason, for a NUL byte, text that is not UTF-8 or not one JSON object, a key of ours twice,
// or a value of ours that is not true or false.
Result<RelayOptions> parse_relay_options(std::string_view text);

// `folder`/relay.json, or the defaults when there is none. An invalid file is kept as
// relay.json.invalid (replacing an older one) and logged; one that cannot be read is logged.
RelayOptions load_relay_options(const std::filesystem::path& folder);

// Writes `folder`/relay.json atomically (keeping the fields of others, such as "projects"), owner-only (0600 narrowed by the umask), creating a
// missing folder owner-only. Io on failure.
Result<void> save_relay_options(const std::filesystem::path& folder, const RelayOptions& options);

}  // namespace farwick
