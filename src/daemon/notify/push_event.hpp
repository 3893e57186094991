// What one notification says: the event it tells of, and the payload encrypted to each device
// (JSON the phone's service worker reads: kind, conversation, message, request, computer, line).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/branch_schema.hpp"

namespace farwick {

enum class PushKind {
  Request,  // an approval, plan or question waits for the person
  Answer,   // a run's answer arrived
  Failure,  // a run failed or was interrupted
  Test,     // `farwick-remote notify-test`
};

inline constexpr std::size_t kPushLineLimit = 200;  // characters of the readable line

struct PushEvent {
  PushKind kind = PushKind::Answer;
  std::string conversation;
  std::string message;
  std::string request;       // the approval request's id (Request)
  std::string request_kind;  // "tool", "plan" or "question" (Request)
  std::string line;          // cut to kPushLineLimit characters on the way out
  std::string computer;      // the computer's name, for the title
  std::chrono::seconds ttl{86400};
};

// The wire names of the kinds: "request", "answer", "failure", "test".
const char* push_kind_name(PushKind kind);

// Whether a device's choices take this kind.
bool device_wants(const schema::DeviceChoices& choices, PushKind kind);

// The payload as sent (before encryption). Always below the limit one push body carries.
std::string push_payload(const PushEvent& event);

// "high" for a request, "normal" otherwise.
const char* push_urgency(PushKind kind);

// The Topic header: one per request (so a decided request's notification is replaced) and one per
// conversation for answers and failures. 32 base64url letters of a hash of what it names.
std::string push_topic(const PushEvent& event);

// The first line of a text, white space folded, cut to kPushLineLimit characters.
std::string short_line(std::string_view text);

}  // namespace farwick
