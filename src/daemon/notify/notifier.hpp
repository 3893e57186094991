// The relay's notifier: the relay tells it, with one call at each place, that an approval, plan or
// question request was written, that an answer was written, or that a run failed or was
// interrupted. Each call returns at once: the sending runs on its own (reading the devices and the
// account's VAPID key from the branch, then one push per device whose choices want it), so a push
// never delays, blocks or changes a run or its answer. relay.json "notifications": false turns
// it off for this computer; answers are pushed only for runs longer than "notifyAfter" seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/branch_texts.hpp"
#include "daemon/notify/push_delivery.hpp"
#include "daemon/notify/push_event.hpp"
#include "platform/async.hpp"
#include "platform/branch_client.hpp"

namespace farwick {

// How a run ended, as its answer says.
struct RunEnd {
  enum class How { Answered, Failed, Interrupted } how = How::Answered;
  std::string text;  // the answer's text; its first line is the notification's
  std::optional<std::int64_t> duration_ms;
};

// A request was written on the prompt: `kind` "tool", "plan" or "question"; `line` what it asks
// (the tool and its command).
Task<> notify_request(const BranchClient& db, BranchTexts texts, std::string conversation, std::string message,
                      std::string request, std::string kind, std::string line);

// The prompt's answer was written.
Task<> notify_run_end(const BranchClient& db, BranchTexts texts, std::string conversation, std::string message,
                      RunEnd end);

// The account's VAPID key is made now when there is none (the heartbeat asks at each beat; once
// known the key is kept, so later beats cost nothing), so the phones can subscribe with its
// public half before anything is sent. On its own too; nothing while signed out.
Task<> publish_vapid_key(BranchAccount account, BranchTexts texts);

// How one device's push ended.
struct DeviceOutcome {
  std::string device;  // its name
  std::string push_service;  // the endpoint's origin
  PushOutcome outcome = PushOutcome::GaveUp;
};

// Sends `event` to every device of the account that wants its kind; completes when every push has
// ended (delivered, gone and removed, refused or given up). Invalid when the devices cannot be
// read; an empty list when none wants it.
Task<Result<std::vector<DeviceOutcome>>> send_notification(const BranchClient& db, BranchTexts texts, PushEvent event);

}  // namespace farwick
