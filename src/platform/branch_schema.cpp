#include "platform/branch_schema.hpp"

#include <algorithm>
#include <vector>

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

// The chunks' texts in the order of their numbers; keys of another form and values that are not
// text are passed over.
template <class Json>
std::optional<std::string> chunks_of(const Json& progress) {
  const Json* chunks = json_member(progress, kProgressChunks);
  if (!chunks || !chunks->is_object()) return std::nullopt;
  std::vector<std::pair<std::uint64_t, const std::string*>> pieces;
  for (auto it = chunks->begin(); it != chunks->end(); ++it) {
    const std::string& key = it.key();
    if (key.size() < 2 || key.size() > 20 || key[0] != 'c' || !it.value().is_string()) continue;
    std::uint64_t n = 0;
    bool digits = true;
    for (std::size_t i = 1; i < key.size() && digits; ++i) {
      digits = key[i] >= '0' && key[i] <= '9';
      n = n * 10 + static_cast<std::uint64_t>(key[i] - '0');
    }
    if (digits) pieces.emplace_back(n, it.value().template get_ptr<const std::string*>());
  }
  if (pieces.empty()) return std::nullopt;
  std::sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  for (const auto& [n, piece] : pieces) text += *piece;
  return text;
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
    m.progress = Progress{string_of(*p, kProgressText), string_of(*p, kProgressStep), integer_of(*p, kProgressUpdated),
                          chunks_of(*p)};
  }
  if (const Json* cost = json_member(value, kCostUsd); cost && cost->is_number()) m.cost_usd = cost->template get<double>();
  m.duration_ms = integer_of(value, kDurationMs);
  m.prompt = string_of(value, kAnswerPrompt);
  m.mode = string_of(value, kMode);
  m.model = string_of(value, kModel);
  return m;
}

}  // namespace

std::string presence_key(std::string_view computer_id) {
  std::string key(kComputers);
  return key.append("/").append(computer_id);
}

std::string progress_chunk_key(std::uint64_t n) {
  std::string digits = std::to_string(n);
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  return "c" + digits;
}

ojson server_time() { return ojson{{".sv", "timestamp"}}; }

ojson conversation_record(const std::optional<std::string>& computer, const std::optional<std::string>& project) {
  ojson record;
  record[kCreatedAt] = server_time();
  if (computer) record[kComputer] = *computer;
  if (project) record[kProject] = *project;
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
  if (!answer.prompt.empty()) record[kAnswerPrompt] = answer.prompt;
  if (!answer.mode.empty()) record[kMode] = answer.mode;
  if (!answer.model.empty()) record[kModel] = answer.model;
  if (!answer.changes.empty()) record[kChanges] = answer.changes;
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

ojson approval_record(ojson tool, ojson details, std::string_view kind, ojson body) {
  ojson record;
  if (kind != kKindTool) record[kApprovalKind] = std::string(kind);
  record[kApprovalTool] = std::move(tool);
  record[kApprovalDetails] = std::move(details);
  if (kind == kKindPlan) record[kApprovalPlan] = std::move(body);
  if (kind == kKindQuestion) record[kApprovalQuestions] = std::move(body);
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
  record[kFeatures] = presence_features();
  return record;
}

ojson published_projects(const std::vector<ProjectName>& projects) {
  ojson out = ojson::object();
  for (const auto& p : projects) out[p.id] = ojson{{kProjectName, p.name}};
  return out;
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

std::vector<ProjectName> read_projects(const nlohmann::json& presence) {
  std::vector<ProjectName> out;
  if (!presence.is_object()) return out;
  auto list = presence.find(kProjects);
  if (list == presence.end() || !list->is_object()) return out;
  for (auto it = list->begin(); it != list->end(); ++it) {
    std::string name = string_of(it.value(), kProjectName);
    if (!name.empty()) out.push_back({it.key(), std::move(name)});
  }
  return out;
}

std::optional<ApprovalEntry> read_approval(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  ApprovalEntry entry;
  entry.kind = string_of(value, kApprovalKind);
  if (entry.kind.empty()) entry.kind = kKindTool;
  entry.tool = string_of(value, kApprovalTool);
  entry.plan = string_of(value, kApprovalPlan);
  entry.questions = string_of(value, kApprovalQuestions);
  entry.then = string_of(value, kDecisionThen);
  entry.answers = string_of(value, kDecisionAnswers);
  entry.details = string_of(value, kApprovalDetails);
  entry.requested = integer_of(value, kApprovalRequested);
  entry.decision = string_of(value, kDecision);
  entry.message = string_of(value, kDecisionMessage);
  return entry;
}

nlohmann::ordered_json device_record(std::string_view name, const DeviceChoices& choices, std::string_view subscription) {
  nlohmann::ordered_json r;
  r[kDeviceName] = std::string(name);
  r[kDeviceNeedsMe] = choices.needs_me;
  r[kDeviceAnswers] = choices.answers;
  r[kDeviceFailures] = choices.failures;
  r[kDeviceSubscription] = std::string(subscription);
  r[kDeviceUpdated] = server_time();
  return r;
}

std::string subscription_text(std::string_view endpoint, std::string_view p256dh, std::string_view auth) {
  nlohmann::ordered_json s;
  s[kSubscriptionEndpoint] = std::string(endpoint);
  s[kSubscriptionP256dh] = std::string(p256dh);
  s[kSubscriptionAuth] = std::string(auth);
  return s.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json vapid_record(std::string_view public_key, std::string_view private_key) {
  nlohmann::ordered_json r;
  r[kVapidPublic] = std::string(public_key);
  r[kVapidPrivate] = std::string(private_key);
  return r;
}

namespace {
bool flag_of(const nlohmann::json& object, const char* key, bool absent) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : absent;
}
}  // namespace

std::optional<DeviceEntry> read_device(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const DeviceChoices defaults;
  return DeviceEntry{string_of(value, kDeviceName),
                     DeviceChoices{flag_of(value, kDeviceNeedsMe, defaults.needs_me),
                                   flag_of(value, kDeviceAnswers, defaults.answers),
                                   flag_of(value, kDeviceFailures, defaults.failures)},
                     string_of(value, kDeviceSubscription)};
}

std::optional<Subscription> read_subscription(std::string_view text) {
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  Subscription s{string_of(doc, kSubscriptionEndpoint), string_of(doc, kSubscriptionP256dh),
                 string_of(doc, kSubscriptionAuth)};
  if (s.endpoint.empty() || s.p256dh.empty() || s.auth.empty()) return std::nullopt;
  return s;
}

std::optional<VapidEntry> read_vapid(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  VapidEntry v{string_of(value, kVapidPublic), string_of(value, kVapidPrivate)};
  if (v.public_key.empty() || v.private_key.empty()) return std::nullopt;
  return v;
}

const char* permissions_of(const nlohmann::json& value) {
  return value.is_string() && value.get_ref<const std::string&>() == kAsk ? kAsk : kSkip;
}

std::string string_field(const nlohmann::json& object, const char* key) { return string_of(object, key); }


nlohmann::ordered_json session_list_request(std::string_view computer, const std::optional<std::string>& project) {
  nlohmann::ordered_json r;
  r[kRequestComputer] = computer;
  r[kRequestKind] = kListSessions;
  if (project) r[kRequestProject] = *project;
  r[kRequested] = server_time();
  return r;
}

nlohmann::ordered_json session_history_request(std::string_view computer, const std::optional<std::string>& project,
                                               std::string_view session, const std::optional<std::int64_t>& before) {
  nlohmann::ordered_json r;
  r[kRequestComputer] = computer;
  r[kRequestKind] = kSessionHistory;
  if (project) r[kRequestProject] = *project;
  r[kRequestSession] = session;
  if (before) r[kRequestBefore] = *before;
  r[kRequested] = server_time();
  return r;
}

std::optional<SessionRequest> read_session_request(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  SessionRequest r;
  r.computer = string_field(value, kRequestComputer);
  r.kind = string_field(value, kRequestKind);
  if (auto p = value.find(kRequestProject); p != value.end() && p->is_string()) r.project = p->get<std::string>();
  r.session = string_field(value, kRequestSession);
  if (auto b = value.find(kRequestBefore); b != value.end() && b->is_number_integer()) r.before = b->get<std::int64_t>();
  if (auto t = value.find(kRequested); t != value.end() && t->is_number_integer()) r.requested = t->get<std::int64_t>();
  r.answered = value.contains(kRequestAnswer);
  return r;
}

}  // namespace farwick::schema
