// Every name of the user's branch /sessions/{uid} in one place: the nodes, the fields of each
// record, the values of their statuses, and the builders and readers of each record. The daemon,
// farwick-remote and the branch mirror use these; schema/branch_schema.cjs holds the same names
// for the web app and the database stand-in, and tests/contract/branch_records.json holds both
// sides to the same records.
//
// A change of what a record holds is a change here (its name, its builder, its reader) and in the
// JavaScript module beside it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db_path.hpp"

namespace farwick::schema {

// Nodes. The branch of a user is /{kSessions}/{uid}; conversations are its children with a
// `messages` object, next to the two records below.
inline constexpr const char* kSessions = "sessions";
inline constexpr const char* kHeartbeat = "_heartbeat";  // the latest beat of any computer
inline constexpr const char* kComputers = "_computers";  // one presence record per computer id
inline constexpr const char* kMessages = "messages";
inline constexpr const char* kEncryption = "_encryption";  // {keyId, since}: the account uses end-to-end encryption
inline constexpr const char* kDevices = "_devices";  // one record per phone or browser that takes notifications
inline constexpr const char* kVapid = "_vapid";      // the account's one key for signing push messages

// A conversation's fields.
inline constexpr const char* kCreatedAt = "createdAt";
inline constexpr const char* kComputer = "computer";  // the computer whose CLI session it runs in
inline constexpr const char* kProject = "project";    // the id of the computer's project it runs in
// The CLI session made at the desk that the conversation continues (its id; written when a remote
// client opens one of the computer's sessions). The computer keeps the id it runs under since.
inline constexpr const char* kSession = "session";
// A conversation's, and a presence record's: kAsk when tool uses wait for a person's decision.
inline constexpr const char* kPermissions = "permissions";
// A conversation's and a prompt's: what decides how and where it runs, one JSON text (sealed
// with encryption on; crypto/prompt_settings.hpp).
inline constexpr const char* kSettings = "settings";
// A conversation's mode: "plan", "ask", "accept-edits" or "skip" (state/run_mode.hpp); `permissions`
// stays beside it for older peers. A presence record's `permissions` is the computer's limit.
inline constexpr const char* kMode = "mode";
inline constexpr const char* kModel = "model";    // a conversation's and an answer's: "" = the CLI's default
inline constexpr const char* kEffort = "effort";  // a conversation's
// A presence record's: the model names and effort levels a conversation may choose from.
inline constexpr const char* kModels = "models";
inline constexpr const char* kEfforts = "efforts";

// A message's fields: a prompt (role user) or an answer (role assistant).
inline constexpr const char* kRole = "role";
inline constexpr const char* kText = "text";
inline constexpr const char* kStatus = "status";
inline constexpr const char* kTimestamp = "timestamp";
inline constexpr const char* kClaimedBy = "claimedBy";  // a prompt's claim: {computer, host}
inline constexpr const char* kCancel = "cancel";        // true: the remote client asks it not to run
inline constexpr const char* kProgress = "progress";    // a running prompt's {text, step, updated}
inline constexpr const char* kCostUsd = "costUsd";
inline constexpr const char* kDurationMs = "durationMs";
inline constexpr const char* kApprovals = "approvals";  // a running prompt's tool uses waiting for a decision
// An answer's: the key of the prompt it answers, so clients show it under that prompt even when
// later prompts were written before it. Answers written before it existed lack it.
inline constexpr const char* kAnswerPrompt = "prompt";
// An answer's: what its run changed, one JSON text (below) sealed at (conversation, answer key,
// kChanges) with encryption on; absent when the run changed nothing.
inline constexpr const char* kChanges = "changes";

// Inside the changes text: {git, files: [{path, from, kind, binary, added, removed, size}], more,
// added, removed}. In a git work tree each file has line counts (paths relative to the project);
// outside git, the files the run wrote with their sizes now (-1: gone), and no counts.
inline constexpr const char* kChangesGit = "git";
inline constexpr const char* kChangesFiles = "files";
inline constexpr const char* kChangesMore = "more";  // files changed past the ones listed
inline constexpr const char* kChangesAdded = "added";
inline constexpr const char* kChangesRemoved = "removed";
inline constexpr const char* kChangePath = "path";
inline constexpr const char* kChangeFrom = "from";  // a renamed file's old path
inline constexpr const char* kChangeKind = "kind";
inline constexpr const char* kChangeBinary = "binary";
inline constexpr const char* kChangeAdded = "added";
inline constexpr const char* kChangeRemoved = "removed";
inline constexpr const char* kChangeSize = "size";
inline constexpr const char* kChangeModified = "modified";
inline constexpr const char* kChangeCreated = "added";
inline constexpr const char* kChangeDeleted = "deleted";
inline constexpr const char* kChangeRenamed = "renamed";

// Inside an approval request (approvals/{id}).
inline constexpr const char* kApprovalKind = "kind";  // kKindTool when absent, kKindPlan, kKindQuestion
inline constexpr const char* kApprovalTool = "tool";
inline constexpr const char* kApprovalPlan = "plan";            // a plan's Markdown
inline constexpr const char* kApprovalQuestions = "questions";  // a question's JSON text: [{question, header, options, multiSelect}]
inline constexpr const char* kDecisionThen = "then";            // with a plan's allow: the mode that follows
inline constexpr const char* kDecisionAnswers = "answers";      // with a question's allow: JSON text {question: label}
inline constexpr const char* kApprovalDetails = "details";
inline constexpr const char* kApprovalRequested = "requested";
inline constexpr const char* kDecision = "decision";        // written by a remote client: kAllow or kDeny
inline constexpr const char* kDecisionMessage = "message";  // with a denial, told to the model

// Inside a claim.
inline constexpr const char* kClaimComputer = "computer";
inline constexpr const char* kClaimHost = "host";

// Inside a progress record.
inline constexpr const char* kProgressText = "text";
inline constexpr const char* kProgressStep = "step";
inline constexpr const char* kProgressUpdated = "updated";
// The answer's text as it is written, in pieces that only ever add to it: {key: text}, the keys
// from progress_chunk_key in the order written. `text` above stays for clients that read only it.
inline constexpr const char* kProgressChunks = "chunks";

// The heartbeat's and a presence record's fields.
inline constexpr const char* kHostname = "hostname";
inline constexpr const char* kLastHeartbeat = "lastHeartbeat";
inline constexpr const char* kUptime = "uptime";
inline constexpr const char* kVersion = "version";
inline constexpr const char* kLastSeen = "lastSeen";
inline constexpr const char* kProjects = "projects";  // a presence record's {id: {name}}
inline constexpr const char* kProjectName = "name";

// Inside a device record (_devices/{id}). `name` and `subscription` are texts (sealed when the
// account is encrypted); `subscription` is the JSON text {endpoint, p256dh, auth}.
inline constexpr const char* kDeviceName = "name";
inline constexpr const char* kDeviceNeedsMe = "needsMe";     // approvals, plans, questions (on when absent)
inline constexpr const char* kDeviceAnswers = "answers";     // answers of long runs (on when absent)
inline constexpr const char* kDeviceFailures = "failures";   // failed or interrupted runs (off when absent)
inline constexpr const char* kDeviceSubscription = "subscription";
inline constexpr const char* kDeviceUpdated = "updated";
inline constexpr const char* kSubscriptionEndpoint = "endpoint";
inline constexpr const char* kSubscriptionP256dh = "p256dh";
inline constexpr const char* kSubscriptionAuth = "auth";
// Inside the VAPID record: the public key (base64url, never sealed: the web app subscribes with
// it) and the private scalar as a text (base64url; sealed when the account is encrypted).
inline constexpr const char* kVapidPublic = "publicKey";
inline constexpr const char* kVapidPrivate = "privateKey";
// A remote client's question about the computer's CLI sessions, at kSessionRequests/{id}, and the
// computer's answer inside it. Nothing is read or written until a client asks; the client removes
// the whole request once it has read the answer, and the computer removes those of its requests
// older than kSessionRequestLifetimeMs, so the node holds only questions being looked at.
inline constexpr const char* kSessionRequests = "_sessionRequests";
inline constexpr const char* kRequestComputer = "computer";  // the computer asked
inline constexpr const char* kRequestKind = "kind";          // kListSessions or kSessionHistory
inline constexpr const char* kRequestProject = "project";    // a project id; absent: every place
inline constexpr const char* kRequestSession = "session";    // history: the session id
inline constexpr const char* kRequestBefore = "before";      // history: the page before this mark
inline constexpr const char* kRequested = "requested";
inline constexpr const char* kRequestAnswer = "answer";
inline constexpr const char* kListSessions = "list";
inline constexpr const char* kSessionHistory = "history";
// A diff of one run's changes: `conversation`, `message` (the answer's key) and `file` (one path
// of its changes, sealed at (kSessionRequests, id, kRequestFile); absent: every file). Answered
// with `diff` (the unified text, sealed at "answer/diff") and `cut` (true when it was cut short),
// or `error`.
inline constexpr const char* kRunDiff = "diff";
inline constexpr const char* kRequestConversation = "conversation";
inline constexpr const char* kRequestMessage = "message";
inline constexpr const char* kRequestFile = "file";
inline constexpr const char* kAnswerDiff = "diff";
inline constexpr const char* kAnswerCut = "cut";
inline constexpr std::int64_t kSessionRequestLifetimeMs = 10 * 60 * 1000;
// Inside an answer: `sessions` [{id, title, lastActivity, prompts, project, projectName,
// conversation, inUse}] for a list; `turns` [{kind, text, at}], `earlier` and `project` (the id
// of the project it was found in, "" for the working folder) for a history;
// `error` when it cannot be answered; `answered`. Titles, project names, texts and the error are
// sealed at "answer/sessions/<n>/title", "answer/sessions/<n>/projectName",
// "answer/turns/<n>/text" and "answer/error" (conversation kSessionRequests, message the id).
inline constexpr const char* kAnswerSessions = "sessions";
inline constexpr const char* kAnswerTurns = "turns";
inline constexpr const char* kAnswerEarlier = "earlier";
inline constexpr const char* kAnswerError = "error";
inline constexpr const char* kAnswered = "answered";
inline constexpr const char* kSessionId = "id";
inline constexpr const char* kSessionTitle = "title";
inline constexpr const char* kSessionLastActivity = "lastActivity";
inline constexpr const char* kSessionPrompts = "prompts";
inline constexpr const char* kSessionProject = "project";
inline constexpr const char* kSessionProjectName = "projectName";
inline constexpr const char* kSessionConversation = "conversation";
inline constexpr const char* kSessionInUse = "inUse";
inline constexpr const char* kTurnKind = "kind";  // kTurnPrompt, kTurnAnswer, kTurnTool
inline constexpr const char* kTurnText = "text";
inline constexpr const char* kTurnAt = "at";
inline constexpr const char* kTurnPrompt = "prompt";
inline constexpr const char* kTurnAnswer = "answer";
inline constexpr const char* kTurnTool = "tool";

// Values.
inline constexpr const char* kRoleUser = "user";
inline constexpr const char* kRoleAssistant = "assistant";
inline constexpr const char* kPending = "pending";        // a prompt no computer took yet
inline constexpr const char* kProcessing = "processing";  // claimed and running
inline constexpr const char* kDone = "done";              // a prompt answered, or an answer that is one
inline constexpr const char* kError = "error";            // an answer that reports a failure
inline constexpr const char* kIdle = "idle";
inline constexpr const char* kBusy = "busy";
inline constexpr const char* kStopped = "stopped";
inline constexpr const char* kAsk = "ask";    // permissions: ask before a tool use
inline constexpr const char* kSkip = "skip";  // permissions: every tool use allowed
inline constexpr const char* kAllow = "allow";      // decisions
inline constexpr const char* kDeny = "deny";
inline constexpr const char* kTimedOut = "timeout";
inline constexpr const char* kKindTool = "tool";  // approval kinds
inline constexpr const char* kKindPlan = "plan";
inline constexpr const char* kKindQuestion = "question";  // recorded by the relay when no decision came

// Paths below the branch.
inline DbPath branch() { return {}; }
inline DbPath heartbeat() { return {kHeartbeat}; }
inline DbPath computers() { return {kComputers}; }
inline DbPath encryption() { return {kEncryption}; }
inline DbPath devices() { return {kDevices}; }
inline DbPath device(std::string id) { return {kDevices, std::move(id)}; }
inline DbPath vapid() { return {kVapid}; }
inline DbPath conversation(std::string c) { return {std::move(c)}; }
inline DbPath conversation_computer(std::string c) { return {std::move(c), kComputer}; }
inline DbPath conversation_project(std::string c) { return {std::move(c), kProject}; }
inline DbPath conversation_session(std::string c) { return {std::move(c), kSession}; }
inline DbPath messages(std::string c) { return {std::move(c), kMessages}; }
inline DbPath message(std::string c, std::string m) { return {std::move(c), kMessages, std::move(m)}; }
inline DbPath message_field(std::string c, std::string m, const char* field) {
  return {std::move(c), kMessages, std::move(m), field};
}
inline DbPath progress_chunks(std::string c, std::string m) {
  return {std::move(c), kMessages, std::move(m), kProgress, kProgressChunks};
}
// "c000000", "c000001", …: never read as an array index, and in order as plain strings.
std::string progress_chunk_key(std::uint64_t n);
inline DbPath progress_chunk(std::string c, std::string m, std::uint64_t n) {
  return {std::move(c), kMessages, std::move(m), kProgress, kProgressChunks, progress_chunk_key(n)};
}
inline DbPath conversation_permissions(std::string c) { return {std::move(c), kPermissions}; }
inline DbPath conversation_settings(std::string c) { return {std::move(c), kSettings}; }
inline DbPath approvals(std::string c, std::string m) { return {std::move(c), kMessages, std::move(m), kApprovals}; }
inline DbPath approval(std::string c, std::string m, std::string id) {
  return {std::move(c), kMessages, std::move(m), kApprovals, std::move(id)};
}
inline DbPath approval_field(std::string c, std::string m, std::string id, const char* field) {
  return {std::move(c), kMessages, std::move(m), kApprovals, std::move(id), field};
}
inline DbPath session_requests() { return {kSessionRequests}; }
inline DbPath session_request(std::string id) { return {kSessionRequests, std::move(id)}; }
inline DbPath session_request_answer(std::string id) { return {kSessionRequests, std::move(id), kRequestAnswer}; }
// The key, inside a multi-path update of the branch, of a computer's presence record.
std::string presence_key(std::string_view computer_id);

// The database's own clock, filled in when the write arrives.
nlohmann::ordered_json server_time();

// Builders. Each gives the record as it is written.
nlohmann::ordered_json conversation_record(const std::optional<std::string>& computer = std::nullopt,
                                           const std::optional<std::string>& project = std::nullopt);
nlohmann::ordered_json prompt_record(std::string_view text);

struct Answer {
  std::string text;
  bool error = false;
  std::optional<double> cost_usd = {};
  std::optional<std::int64_t> duration_ms = {};
  std::string prompt = {};  // the key of the prompt it answers; not written when empty
  std::string mode = {};   // how it ran; left out when empty
  std::string model = {};
  std::string changes = {};  // the changes text as stored (sealed or plain); left out when empty
};
nlohmann::ordered_json answer_record(const Answer& answer);
nlohmann::ordered_json claim_record(std::string_view computer, std::string_view host);
nlohmann::ordered_json progress_record(std::string_view text, std::string_view step);
nlohmann::ordered_json cancel_record();  // the value of a message's `cancel`
// A request waiting for a decision, its texts as they are stored (see approvals/records.hpp): a
// tool use (kind left out), or a plan or a question with its `body` at kApprovalPlan or
// kApprovalQuestions.
nlohmann::ordered_json approval_record(nlohmann::ordered_json tool, nlohmann::ordered_json details,
                                       std::string_view kind = kKindTool, nlohmann::ordered_json body = nullptr);
// A remote client's decision, written over the request's record as one update.
nlohmann::ordered_json decision_record(bool allow, std::string_view message = {});

// A remote client's questions: the computer's sessions (of one project, or all), or a page of one
// session's history (before `before`, else the last one).
nlohmann::ordered_json session_list_request(std::string_view computer, const std::optional<std::string>& project);
nlohmann::ordered_json session_history_request(std::string_view computer, const std::optional<std::string>& project,
                                               std::string_view session, const std::optional<std::int64_t>& before);

struct Beat {
  std::string hostname;
  std::string status;  // kIdle, kBusy, kStopped
  unsigned long long uptime = 0;
};
nlohmann::ordered_json heartbeat_record(const Beat& beat);
nlohmann::ordered_json presence_record(std::string_view status, std::string_view hostname, std::string_view version);
// A presence record's `projects`: {id: {name}} for (id, name) pairs, names only. The one place a
// project's name is written, so sealing names changes only this.
struct ProjectName {
  std::string id;
  std::string name;
};
nlohmann::ordered_json published_projects(const std::vector<ProjectName>& projects);
// What a device wants to be told of.
struct DeviceChoices {
  bool needs_me = true;
  bool answers = true;
  bool failures = false;
};
// `name` and `subscription` as they are stored (sealed or plain texts).
nlohmann::ordered_json device_record(std::string_view name, const DeviceChoices& choices, std::string_view subscription);
// {endpoint, p256dh, auth} as the one JSON text a device record keeps.
std::string subscription_text(std::string_view endpoint, std::string_view p256dh, std::string_view auth);
nlohmann::ordered_json vapid_record(std::string_view public_key, std::string_view private_key);

// Readers. Everything in the branch is untrusted: a field of the wrong kind reads as absent.
struct Claim {
  std::string computer;
  std::string host;
};
struct Progress {
  std::string text;
  std::string step;
  std::optional<std::int64_t> updated;
  std::optional<std::string> live;  // the chunks joined in order, when there are any

  // What a client shows as the text so far: the chunks when written, else `text`.
  const std::string& shown_text() const { return live ? *live : text; }
};
struct Message {
  std::string role;
  std::string status;
  std::string text;
  bool cancel = false;
  std::optional<std::int64_t> timestamp;
  std::optional<Claim> claimed_by;
  std::optional<Progress> progress;
  std::optional<double> cost_usd;
  std::optional<std::int64_t> duration_ms;
  std::string prompt;  // an answer's kAnswerPrompt; empty when absent
  std::string mode;  // an answer's: how it ran
  std::string model;

  bool is_prompt() const { return role == kRoleUser; }
  bool pending_prompt() const { return role == kRoleUser && status == kPending && !text.empty(); }
  // Claimed by `computer` and still running.
  bool processing_on(std::string_view computer) const {
    return status == kProcessing && claimed_by && claimed_by->computer == computer;
  }
};
struct Conversation {
  std::string computer;
  std::optional<std::int64_t> created_at;
};
struct Presence {  // a `_computers/{id}` record, or the heartbeat
  std::string status;
  std::string hostname;
  std::string version;
  std::optional<std::int64_t> last_seen;  // lastSeen, or the heartbeat's lastHeartbeat
};

// Nothing unless the value is an object.
std::optional<Message> read_message(const nlohmann::json& value);
std::optional<Message> read_message(const nlohmann::ordered_json& value);
std::optional<Conversation> read_conversation(const nlohmann::json& value);
std::optional<Presence> read_presence(const nlohmann::json& value);
std::optional<Presence> read_heartbeat(const nlohmann::json& value);
// A presence record's `projects` as (id, name) pairs in id order; entries without a name are left out.
std::vector<ProjectName> read_projects(const nlohmann::json& presence);
struct ApprovalEntry {  // an approvals/{id} record
  std::string kind;  // kKindTool when absent
  std::string tool;
  std::string plan;
  std::string questions;
  std::string then;
  std::string answers;
  std::string details;
  std::optional<std::int64_t> requested;
  std::string decision;  // "" while none was written
  std::string message;
};
std::optional<ApprovalEntry> read_approval(const nlohmann::json& value);
struct DeviceEntry {  // a _devices/{id} record, its texts as stored
  std::string name;
  DeviceChoices choices;
  std::string subscription;
};
std::optional<DeviceEntry> read_device(const nlohmann::json& value);
struct Subscription {
  std::string endpoint;
  std::string p256dh;
  std::string auth;
};
// The subscription text's fields; nothing unless it is a JSON object with three strings.
std::optional<Subscription> read_subscription(std::string_view text);
struct VapidEntry {
  std::string public_key;
  std::string private_key;
};
std::optional<VapidEntry> read_vapid(const nlohmann::json& value);
struct SessionRequest {
  std::string computer;
  std::string kind;  // kListSessions, kSessionHistory, or what a newer client asks
  std::optional<std::string> project;
  std::string session;
  std::optional<std::int64_t> before;
  std::optional<std::int64_t> requested;
  bool answered = false;
};
std::optional<SessionRequest> read_session_request(const nlohmann::json& value);
// A diff request; `file` as stored (sealed or plain), left out when empty.
nlohmann::ordered_json run_diff_request(std::string_view computer, std::string_view conversation,
                                        std::string_view message, std::string_view file);
struct RunDiffRequest {
  std::string conversation;
  std::string message;
  std::string file;  // as stored
};
RunDiffRequest read_run_diff_request(const nlohmann::json& value);

// What a run changed, as the changes text holds it.
struct ChangedFile {
  std::string path;
  std::string from;  // kChangeRenamed only
  std::string kind;  // kChangeModified, kChangeCreated, kChangeDeleted, kChangeRenamed
  bool binary = false;
  std::int64_t added = 0;
  std::int64_t removed = 0;
  std::optional<std::int64_t> size;  // outside git: bytes now, -1 when gone
};
struct RunChangesRecord {
  bool git = false;
  std::vector<ChangedFile> files;
  std::int64_t more = 0;
  std::int64_t added = 0;
  std::int64_t removed = 0;
};
std::string changes_text(const RunChangesRecord& changes);
// Nothing unless the text is a JSON object; fields of the wrong kind read as absent, and files
// without a path are passed over.
std::optional<RunChangesRecord> read_changes(std::string_view text);
// The line under an answer: "3 files changed +42 −7" in git, "2 files written" outside it.
std::string changes_summary(const RunChangesRecord& changes);
// An answer record's changes text as stored, "" when it has none.
std::string answer_changes(const nlohmann::json& message);
// kAsk for the text "ask"; anything else (absent, another word, another kind) is kSkip.
const char* permissions_of(const nlohmann::json& value);

// A prompt's attachments, at /{conversation}/kAttachments/{prompt key}/{a0..a9}, written before the
// prompt's own record so a computer never sees a prompt without its files. Each holds
//   kAttachmentMeta   one JSON text {name, type, size, sha256, chunks} (attachment_meta_text),
//                     sealed at (conversation, prompt key, "attachments/<a>/meta") with encryption on
//   kAttachmentThumb  pictures only, optional: a "data:image/jpeg;base64,…" URL, sealed at
//                     "attachments/<a>/thumb"
//   kAttachmentChunks {c000: …, c001: …}, each at most kAttachmentChunkBytes of the file: the sealed
//                     bytes at "attachments/<a>/chunks/<key>" with encryption on (BranchTexts::
//                     seal_bytes), the unpadded base64url of the bytes without.
// Once the answer is written the computer removes kAttachmentChunks (meta and thumb stay); the
// node goes with its conversation.
inline constexpr const char* kAttachments = "attachments";
inline constexpr const char* kAttachmentMeta = "meta";
inline constexpr const char* kAttachmentThumb = "thumb";
inline constexpr const char* kAttachmentChunks = "chunks";
inline constexpr const char* kMetaName = "name";
inline constexpr const char* kMetaType = "type";
inline constexpr const char* kMetaSize = "size";
inline constexpr const char* kMetaSha256 = "sha256";
inline constexpr const char* kMetaChunks = "chunks";
inline constexpr std::size_t kAttachmentChunkBytes = 256 * 1024;
inline constexpr int kAttachmentsPerPrompt = 10;
inline constexpr std::int64_t kAttachmentBytesPerPrompt = 8 * 1024 * 1024;  // all of a prompt's files
inline constexpr std::size_t kAttachmentThumbChars = 24 * 1024;
// A presence record's: what this computer's relay takes, {attachments: true, changes: true}. A
// client attaches files only for a computer whose record says it takes them.
inline constexpr const char* kFeatures = "features";
inline constexpr const char* kFeatureAttachments = "attachments";
inline constexpr const char* kFeatureChanges = "changes";
inline constexpr const char* kAttachmentsTooOld =
    "This computer's Farwick is too old to take attachments; update it first.";

inline DbPath prompt_attachments(std::string c, std::string m) { return {std::move(c), kAttachments, std::move(m)}; }
inline DbPath conversation_attachments(std::string c) { return {std::move(c), kAttachments}; }
// "a0" .. "a9": never bare numbers, which the database would turn into an array.
std::string attachment_key(int n);
// "c000", "c001", …, in order as plain strings.
std::string attachment_chunk_key(std::uint64_t n);
inline DbPath attachment_chunks(std::string c, std::string m, std::string a) {
  return {std::move(c), kAttachments, std::move(m), std::move(a), kAttachmentChunks};
}

struct AttachmentMeta {
  std::string name;
  std::string type;
  std::int64_t size = 0;
  std::string sha256;  // 64 lowercase hex digits
  std::int64_t chunks = 0;
  bool operator==(const AttachmentMeta&) const = default;
};
std::string attachment_meta_text(const AttachmentMeta& meta);
// Nothing unless `text` is a JSON object with strings name and type, a whole size >= 0, 64
// lowercase hex digits and a whole number of chunks >= 1 (other fields are passed over).
std::optional<AttachmentMeta> read_attachment_meta(std::string_view text);
// What this computer's relay takes, for its presence record.
nlohmann::ordered_json presence_features();
struct Features {
  bool attachments = false;
  bool changes = false;
  bool operator==(const Features&) const = default;
};
// A presence record's features: each true only when written as the boolean true.
Features read_features(const nlohmann::json& presence);

// A string field of an object; empty when absent or not a string.
std::string string_field(const nlohmann::json& object, const char* key);

}  // namespace farwick::schema
