// The devices that take notifications, as the account's branch lists them (_devices/{id}): each
// record read, its texts opened with the account key when the account is encrypted, and its
// subscription checked before anything is sent to it. Everything in the branch is untrusted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "crypto/branch_texts.hpp"
#include "platform/branch_schema.hpp"
#include "platform/result.hpp"

namespace farwick {

struct PushDevice {
  std::string id;
  std::string name;
  schema::DeviceChoices choices;
  std::string endpoint;
  std::string ua_public;  // 65 bytes
  std::string auth;       // 16 bytes
  std::string stored_subscription;  // the subscription text as stored, to remove exactly this one
};

// One device record. Invalid when it is not a record, its subscription is not three strings, the
// keys are not a P-256 point and a 16-byte secret, or the endpoint is not https (plain http only to
// this computer); the errors of BranchTexts::open when a text does not open here.
Result<PushDevice> read_push_device(std::string_view id, const nlohmann::json& value, const BranchTexts& texts);

// Every usable device of a _devices node's JSON text, in id order; unusable ones are passed over.
std::vector<PushDevice> read_push_devices(std::string_view node, const BranchTexts& texts);

// What a log line may show of an endpoint: its origin, never the path that names the subscription.
std::string endpoint_for_log(std::string_view endpoint);

}  // namespace farwick
