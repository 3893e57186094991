/*
 * Reads and writes relay.json, the relay's options in a state folder. Loading parses the text into
 * a fresh RelayOptions and is all or nothing: one rejected value drops the whole file's settings
 * in favour of the defaults. Saving builds the text from the options, takes the folder lock,
 * copies the keys that are not in kOwnKeys from the old file and writes the result. An option
 * therefore has to appear in the writer, the parser and kOwnKeys alike.
 */
#include "state/relay_options.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/log.hpp"
#include "state/file_io.hpp"
#include "state/folder_lock.hpp"
#include "state/strict_json.hpp"
#include "state/paths.hpp"

namespace farwick {
namespace {

using json = nlohmann::json;

constexpr const char* kFileName = "relay.json";

Error invalid(std::string why) { return Error{std::move(why), ErrorKind::Invalid}; }

// An absent key leaves `out` as it was, so the default from RelayOptions stays. A present key must
// be a JSON boolean: 0, 1 or a quoted "true" is an error.
Result<void> read_flag(const json& doc, const char* key, bool& out) {
  auto it = doc.find(key);
  if (it == doc.end()) return {};
  if (!it->is_boolean()) return invalid(std::string("the value of \"") + key + "\" is not true or false");
  out = it->get<bool>();
  return {};
}

// Upper bound in seconds for approvalTimeout and for notifyAfter too. The two error texts spell
// the number out and must change with it.
constexpr std::int64_t kLongestApprovalTimeout = 86400;

// The keys these options own: written from the options, never carried over from the old file.
const std::vector<std::string> kOwnKeys = {"context", "forcePolling", "autoUpdate", "permissions", "models",
                                           "approvalTimeout", "notifications", "notifyAfter"};

// An unknown word gives Ask instead of an error, so a misspelt limit never loosens to Skip or
// AcceptEdits. "plan" is not a limit here and gives Ask as well.
RunMode limit_of(const std::string& word) {
  if (word == "skip") return RunMode::Skip;
  if (word == "accept-edits") return RunMode::AcceptEdits;
  return RunMode::Ask;
}

bool own_key(const std::string& key) { return std::find(kOwnKeys.begin(), kOwnKeys.end(), key) != kOwnKeys.end(); }

}  // namespace

// Builds the JSON by hand: each optional piece brings its own leading comma, so any of them can be
// left out. An approval_timeout of 90 seconds that is not the default adds `"approvalTimeout":
// 90`. Model names go through json's dump for their quotes and escapes.
std::string relay_options_text(const RelayOptions& o) {
  return std::string("{\n  \"context\": ") + (o.context ? "true" : "false") + ",\n  \"forcePolling\": " +
         (o.force_polling ? "true" : "false") + (o.auto_update ? "" : ",\n  \"autoUpdate\": false") +
         (o.mode_limit == RunMode::Skip ? "" : std::string(",\n  \"permissions\": \"") + mode_word(o.mode_limit) + "\"") +
         (o.models == default_models() ? "" : ",\n  \"models\": " + json(o.models).dump()) +
         (o.approval_timeout == RelayOptions{}.approval_timeout
              ? ""
              : ",\n  \"approvalTimeout\": " + std::to_string(o.approval_timeout.count())) +
         (o.notifications ? "" : ",\n  \"notifications\": false") +
         (o.notify_after == RelayOptions{}.notify_after ? ""
                                                         : ",\n  \"notifyAfter\": " + std::to_string(o.notify_after.count())) +
         "\n}\n";
}

Result<RelayOptions> parse_relay_options(std::string_view text) {
  auto parsed = parse_strict_json(text, RepeatedKeys{false, kOwnKeys});
  if (!parsed) return parsed.failure();
  const json& doc = *parsed;
  if (!doc.is_object()) return invalid("not a JSON object");
  RelayOptions o;
  if (auto r = read_flag(doc, "context", o.context); !r) return r.failure();
  if (auto r = read_flag(doc, "forcePolling", o.force_polling); !r) return r.failure();
  if (auto r = read_flag(doc, "autoUpdate", o.auto_update); !r) return r.failure();
  if (auto it = doc.find("permissions"); it != doc.end()) {
    if (!it->is_string()) return invalid("the value of \"permissions\" is not \"skip\", \"accept-edits\" or \"ask\"");
    o.mode_limit = limit_of(it->get_ref<const std::string&>());
  }
  if (auto it = doc.find("models"); it != doc.end()) {
    if (!it->is_array() || it->empty()) return invalid("the value of \"models\" is not a list of model names");
    // Emptied first so that the file's list replaces the preset models instead of adding to them.
    o.models.clear();
    for (const auto& m : *it) {
      if (!m.is_string() || m.get_ref<const std::string&>().empty()) {
        return invalid("the value of \"models\" is not a list of model names");
      }
      o.models.push_back(m.get<std::string>());
    }
  }
  if (auto it = doc.find("approvalTimeout"); it != doc.end()) {
    // The type is tested before the value is read, so 90.5 or "90" is refused without an
    // exception. An integer too large for int64 turns negative when read and fails the lower
    // bound.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 1 || it->get<std::int64_t>() > kLongestApprovalTimeout) {
      return invalid("the value of \"approvalTimeout\" is not a whole number of seconds from 1 to 86400");
    }
    o.approval_timeout = std::chrono::seconds(it->get<std::int64_t>());
  }
  if (auto r = read_flag(doc, "notifications", o.notifications); !r) return r.failure();
  if (auto it = doc.find("notifyAfter"); it != doc.end()) {
    // Unlike approvalTimeout, zero is accepted here.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > kLongestApprovalTimeout) {
      return invalid("the value of \"notifyAfter\" is not a whole number of seconds from 0 to 86400");
    }
    o.notify_after = std::chrono::seconds(it->get<std::int64_t>());
  }
  return o;
}

RelayOptions load_relay_options(const std::filesystem::path& folder) {
  const auto file = folder / kFileName;
  auto text = read_small_file(file);
  std::string why;
  if (text) {
    auto parsed = parse_relay_options(text.value());
    if (parsed) return parsed.value();
    why = parsed.error();
  } else if (text.kind() == ErrorKind::Invalid) {
    why = text.error();
  } else {
    // A missing file is normal and stays silent. symlink_status does not follow links, so a link
    // that leads nowhere still counts as present and is logged.
    if (std::error_code ec; std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::not_found) {
      log_line("[relay] " + text.error() + "; using the default relay options");
    }
    return RelayOptions{};
  }
  // Kept aside so a hand edit is never lost.
  (void)keep_invalid_file(file, "relay", why, "using the default relay options", "; using the default relay options");
  return RelayOptions{};
}

Result<void> save_relay_options(const std::filesystem::path& folder, const RelayOptions& options) {
  std::string text = relay_options_text(options);
  // Taken before the old file is read, so another holder of this lock cannot change the file
  // between that read and the write below.
  auto lock = FolderLock::take(folder);
  if (!lock) return lock.failure();
  // Fields of others (the projects, set by `farwick projects` beside a running relay) are kept.
  if (auto old = read_small_file(folder / kFileName)) {
    // With exceptions off, broken JSON gives a discarded value, which is not an object; the new
    // text is then written without a merge.
    auto before = nlohmann::ordered_json::parse(old.value(), nullptr, false);
    if (before.is_object()) {
      auto after = nlohmann::ordered_json::parse(text);
      bool others = false;
      for (auto it = before.begin(); it != before.end(); ++it) {
        // Skipped even when the new text lacks the key: an old "notifyAfter": 30 copied here would
        // undo a return to the default.
        if (own_key(it.key())) continue;
        after[it.key()] = it.value();
        others = true;
      }
      if (others) text = after.dump(2) + "\n";
    }
  }
  return save_small_file(folder / kFileName, text, 0600);
}

}  // namespace farwick
