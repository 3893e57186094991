#include "platform/branch_schema.hpp"

#include "platform/json_member.hpp"

namespace farwick::schema {
namespace {

using ojson = nlohmann::ordered_json;

template <class Json>
std::string string_of(const Json& object, const char* key) {
  const std::string* v = json_string(object, key);
  return v ? *v : std::string();
}

template <class Json>
std::optional<std::int64_t> integer_of(const Json& object, const char* key) {
  const Json* v = json_member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->template get<std::int64_t>();
}

template <class Json>
Message message_of(const Json& value) {
  Message m;
  m.role = string_of(value, kRole);
  m.status = string_of(value, kStatus);
  m.text = string_of(value, kText);
  const Json* cancel = json_member(value, kCancel);
  m.cancel = cancel && cancel->is_boolean() && cancel->template get<bool>();
  m.timestamp = integer_of(value, kTimestamp);
  if (const Json* by = json_member(value, kClaimedBy); by && by->is_object()) {
    m.claimed_by = Claim{string_of(*by, kClaimComputer), string_of(*by, kClaimHost)};
  }
  if (const Json* p = json_member(value, kProgress); p && p->is_object()) {
    m.progress = Progress{string_of(*p, kProgressText), string_of(*p, kProgressStep), integer_of(*p, kProgressUpdated)};
  }
  if (const Json* cost = json_member(value, kCostUsd); cost && cost->is_number()) m.cost_usd = cost->template get<double>();
  m.duration_ms = integer_of(value, kDurationMs);
  return m;
}

}  // namespace

std::string presence_key(std::string_view computer_id) {
  std::string key(kComputers);
  return key.append("/").append(computer_id);
}

ojson server_time() { return ojson{{".sv", "timestamp"}}; }

ojson conversation_record(const std::optional<std::string>& computer) {
  ojson record;
  record[kCreatedAt] = server_time();
  if (computer) record[kComputer] = *computer;
  return record;
}

ojson prompt_record(std::string_view text) {
  ojson record;
  record[kRole] = kRoleUser;
  record[kStatus] = kPending;
  record[kText] = std::string(text);
  record[kTimestamp] = server_time();
  return record;
}

ojson answer_record(const Answer& answer) {
  ojson record;
  record[kRole] = kRoleAssistant;
  record[kText] = answer.text;
  record[kStatus] = answer.error ? kError : kDone;
  if (answer.cost_usd) record[kCostUsd] = *answer.cost_usd;
  if (answer.duration_ms) record[kDurationMs] = *answer.duration_ms;
  record[kTimestamp] = server_time();
  return record;
}

ojson claim_record(std::string_view computer, std::string_view host) {
  return ojson{{kClaimComputer, std::string(computer)}, {kClaimHost, std::string(host)}};
}

ojson progress_record(std::string_view text, std::string_view step) {
  ojson record;
  record[kProgressText] = std::string(text);
  record[kProgressStep] = std::string(step);
  record[kProgressUpdated] = server_time();
  return record;
}

ojson cancel_record() { return ojson(true); }

ojson approval_record(std::string_view tool, ojson details) {
  ojson record;
  record[kApprovalTool] = std::string(tool);
  record[kApprovalDetails] = std::move(details);
  record[kApprovalRequested] = server_time();
  return record;
}

ojson decision_record(bool allow, std::string_view message) {
  ojson record;
  record[kDecision] = allow ? kAllow : kDeny;
  if (!allow && !message.empty()) record[kDecisionMessage] = std::string(message);
  return record;
}

ojson heartbeat_record(const Beat& beat) {
  ojson record;
  record[kHostname] = beat.hostname;
  record[kLastHeartbeat] = server_time();
  record[kStatus] = beat.status;
  record[kUptime] = beat.uptime;
  return record;
}

ojson presence_record(std::string_view status, std::string_view hostname, std::string_view version) {
  ojson record;
  record[kStatus] = std::string(status);
  record[kHostname] = std::string(hostname);
  record[kVersion] = std::string(version);
  record[kLastSeen] = server_time();
  return record;
}

std::optional<Message> read_message(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  return message_of(value);
}

std::optional<Message> read_message(const ojson& value) {
  if (!value.is_object()) return std::nullopt;
  return message_of(value);
}

std::optional<Conversation> read_conversation(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  return Conversation{string_of(value, kComputer), integer_of(value, kCreatedAt)};
}

std::optional<Presence> read_presence(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  return Presence{string_of(value, kStatus), string_of(value, kHostname), string_of(value, kVersion),
                  integer_of(value, kLastSeen)};
}

std::optional<Presence> read_heartbeat(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  return Presence{string_of(value, kStatus), string_of(value, kHostname), {}, integer_of(value, kLastHeartbeat)};
}

std::optional<ApprovalEntry> read_approval(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  return ApprovalEntry{string_of(value, kApprovalTool), string_of(value, kApprovalDetails),
                       integer_of(value, kApprovalRequested), string_of(value, kDecision),
                       string_of(value, kDecisionMessage)};
}

const char* permissions_of(const nlohmann::json& value) {
  return value.is_string() && value.get_ref<const std::string&>() == kAsk ? kAsk : kSkip;
}

std::string string_field(const nlohmann::json& object, const char* key) { return string_of(object, key); }

}  // namespace farwick::schema
