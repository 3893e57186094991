/*
 * Turns the texts of branch records into what is shown, and seals the texts of the records this
 * client writes. The opener's public calls walk a record and hand each text to open_field, or to
 * the stricter open_for_decision for what a person reads before deciding. A text is bound to its
 * conversation, message and field, so the names given when reading must be those given when
 * sealing; both sides take them from text_field. Only open_field remembers what it opened, in
 * opened_, for as long as the opener lives.
 */
#include "remote/branch_records.hpp"

#include "platform/branch_schema.hpp"
#include "platform/text.hpp"

namespace farwick::remote {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Gives null for a missing name and also for a value that is no object, so callers can pass on
// whatever the database returned.
json* member(json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

void RecordOpener::open_field(json& object, const char* name, std::string_view conversation, std::string_view message,
                              std::string_view field) {
  json* value = member(object, name);
  if (!value || !value->is_string()) return;
  auto& text = value->get_ref<std::string&>();
  std::string place;
  // The zero bytes keep the parts apart in the key: without them the message "ab" with field "c"
  // and the message "a" with field "bc" would share one entry.
  place.append(conversation).append(1, '\0').append(message).append(1, '\0').append(field);
  auto seen = opened_.find(place);
  // The stored value is compared as well as the place, since a text can change where it stands; a
  // changed one is opened again and replaces the old entry below.
  if (seen != opened_.end() && seen->second.value == text) {
    text = seen->second.shown;
    return;
  }
  std::string shown = texts_.shown(conversation, message, field, text);
  if (shown == text) return;  // a plain text: nothing to keep
  // The sealed value moves into the entry first, because text refers into the record itself and is
  // overwritten on the next line.
  Opened entry{std::move(text), shown};
  text = std::move(shown);
  opened_.insert_or_assign(std::move(place), std::move(entry));
}

// Nothing is remembered here: each call asks BranchTexts again. A refused text is replaced by
// kUnreadableText, which open_approvals later looks for to mark the request as not readable.
void RecordOpener::open_for_decision(json& object, const char* name, std::string_view conversation,
                                     std::string_view message, std::string_view field) {
  json* value = member(object, name);
  if (!value || !value->is_string()) {
    if (texts_.sealing()) object[name] = std::string(kUnreadableText);
    return;
  }
  auto shown = texts_.shown_for_decision(conversation, message, field, value->get<std::string>());
  *value = shown ? std::move(*shown) : std::string(kUnreadableText);
}

void RecordOpener::open_message(std::string_view conversation, std::string_view key, json& message) {
  open_field(message, schema::kText, conversation, key, text_field::kText);
  if (json* progress = member(message, schema::kProgress)) {
    open_field(*progress, schema::kProgressText, conversation, key, text_field::kProgressText);
    open_field(*progress, schema::kProgressStep, conversation, key, text_field::kProgressStep);
    if (json* chunks = member(*progress, schema::kProgressChunks); chunks && chunks->is_object()) {
      // Replacing values during the walk is fine, as open_field never adds or removes a chunk.
      for (auto it = chunks->begin(); it != chunks->end(); ++it) {
        open_field(*chunks, it.key().c_str(), conversation, key, text_field::progress_chunk(it.key()));
      }
    }
  }
  if (json* approvals = member(message, schema::kApprovals); approvals && approvals->is_object()) {
    for (auto it = approvals->begin(); it != approvals->end(); ++it) open_approval(conversation, key, it.key(), it.value());
  }
}

void RecordOpener::open_messages(std::string_view conversation, json& messages) {
  if (messages.is_object()) {
    for (auto it = messages.begin(); it != messages.end(); ++it) open_message(conversation, it.key(), it.value());
  } else if (messages.is_array()) {
    // In an array the index takes the part of the message's key: the element at index 2 is opened
    // as message "2".
    for (std::size_t i = 0; i < messages.size(); ++i) open_message(conversation, std::to_string(i), messages[i]);
  }
}

void RecordOpener::open_approval(std::string_view conversation, std::string_view message, std::string_view id,
                                 json& request) {
  if (!request.is_object()) return;
  open_for_decision(request, schema::kApprovalTool, conversation, message, text_field::approval_tool(id));
  open_for_decision(request, schema::kApprovalDetails, conversation, message, text_field::approval_details(id));
  const std::string kind = schema::string_field(request, schema::kApprovalKind);
  // Only the fields of the request's own kind are opened. With a key, open_for_decision writes
  // kUnreadableText into a missing field, so a tool request would otherwise gain a plan it never
  // had.
  if (kind == schema::kKindPlan) {
    open_for_decision(request, schema::kApprovalPlan, conversation, message, text_field::approval_plan(id));
  } else if (kind == schema::kKindQuestion) {
    open_for_decision(request, schema::kApprovalQuestions, conversation, message, text_field::approval_questions(id));
  }
  // These fields are absent until someone decides, and open_field leaves them absent. Filling in a
  // missing decision would make open_approvals take the request for a decided one.
  open_field(request, schema::kDecisionThen, conversation, message, text_field::approval_then(id));
  open_field(request, schema::kDecisionAnswers, conversation, message, text_field::approval_answers(id));
  open_field(request, schema::kDecision, conversation, message, text_field::approval_decision(id));
  open_field(request, schema::kDecisionMessage, conversation, message, text_field::approval_message(id));
}

void RecordOpener::open_computers(json& computers) {
  if (!computers.is_object()) return;
  for (auto it = computers.begin(); it != computers.end(); ++it) {
    json* projects = member(it.value(), schema::kProjects);
    if (!projects || !projects->is_object()) continue;
    for (auto p = projects->begin(); p != projects->end(); ++p) {
      // Project names belong to no conversation, so a fixed presence name stands in its place and
      // the computer's key in the message's.
      open_field(p.value(), schema::kProjectName, text_field::kPresenceConversation, it.key(),
                 text_field::project_name(p.key()));
    }
  }
}

Result<ojson> prompt_record_at(const BranchTexts& texts, std::string_view conversation, std::string_view message,
                               std::string_view text) {
  // Sealing takes UTF-8 only; a prompt read from a pipe may hold other bytes, which a plain
  // write would have replaced the same way.
  auto sealed = texts.seal(conversation, message, text_field::kText, utf8_lossy(text));
  // A text that cannot be sealed ends the call with the failure; no record is handed out to be
  // written without it.
  if (!sealed) return sealed.failure();
  ojson record = schema::prompt_record(*sealed);
  return record;
}

Result<ojson> decision_record_at(const BranchTexts& texts, std::string_view conversation, std::string_view message,
                                 std::string_view id, bool allow, std::string_view reason, std::string_view then,
                                 std::string_view answers) {
  ojson record = schema::decision_record(allow, reason);
  // A denial carries neither a next mode nor answers, so both are dropped without an error when
  // allow is false.
  if (allow && !then.empty()) {
    auto sealed = texts.seal(conversation, message, text_field::approval_then(id), then);
    if (!sealed) return sealed.failure();
    record[schema::kDecisionThen] = std::move(*sealed);
  }
  if (allow && !answers.empty()) {
    auto sealed = texts.seal(conversation, message, text_field::approval_answers(id), utf8_lossy(answers));
    if (!sealed) return sealed.failure();
    record[schema::kDecisionAnswers] = std::move(*sealed);
  }
  // decision_record put the plain decision into the record; it is read back from there, sealed,
  // and written over the plain one.
  auto decision = texts.seal(conversation, message, text_field::approval_decision(id),
                             record[schema::kDecision].get<std::string>());
  if (!decision) return decision.failure();
  record[schema::kDecision] = std::move(*decision);
  if (record.contains(schema::kDecisionMessage)) {
    auto said = texts.seal(conversation, message, text_field::approval_message(id),
                           utf8_lossy(record[schema::kDecisionMessage].get<std::string>()));
    if (!said) return said.failure();
    record[schema::kDecisionMessage] = std::move(*said);
  }
  return record;
}

}  // namespace farwick::remote
