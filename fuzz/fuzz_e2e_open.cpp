// End-to-end encryption readers on any input: the string opened as a sealed text at a fixed place,
// read as a pairing offer record and opened, taken as a typed pairing code and as the replay
// guard's file; a prompt's settings as any bytes, as a sealed text at the prompt's place and as the
// record sealed there, taken as a strict relay takes them (only a person's prompt to this very
// computer has settings to run with); and the way the relay reads records: the string put in every text field of a
// prompt, of its progress, of an approval request and of a presence record's project, and (when it
// is JSON) taken as each of those records itself, each field read by the schema's readers and
// opened at its place as the relay and the clients open it. Each gives a value or an error of a
// known kind, never a crash; what they accept holds up. Also an attachment's chunk opened as bytes,
// its description read, and a prompt's attachment count taken from its settings.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crypto/account_key.hpp"
#include "crypto/branch_texts.hpp"
#include "crypto/pairing_code.hpp"
#include "crypto/pairing_offer.hpp"
#include "crypto/ran_messages.hpp"
#include "crypto/prompt_settings.hpp"
#include "crypto/sealed_text.hpp"
#include "daemon/approvals/records.hpp"
#include "platform/branch_schema.hpp"
#include "platform/text.hpp"

namespace {

using farwick::BranchTexts;
using farwick::ErrorKind;
using nlohmann::json;

const farwick::AccountKeys& fixed_keys() {
  static const auto keys = farwick::account_keys_from(std::string(32, '\x2a')).value();
  return keys;
}

const BranchTexts& with_key() {
  static const BranchTexts texts("uidFuzz", std::make_shared<const farwick::AccountKeys>(fixed_keys()));
  return texts;
}

const BranchTexts& without_key() {
  static const BranchTexts texts;
  return texts;
}

const std::string kSecret(16, '\x07');
constexpr std::string_view kConversation = "conv-1";
constexpr std::string_view kMessage = "-Ogbptg-abcdefghijkl";

// One field's value opened at its place: a UTF-8 text or an error of the kinds open_text names;
// and what a client shows for it is never the sealed form.
void open_field(const BranchTexts& texts, std::string_view conversation, std::string_view message,
                std::string_view field, std::string_view value) {
  auto opened = texts.open(conversation, message, field, value);
  if (opened) {
    if (!farwick::is_valid_utf8(*opened) && farwick::is_valid_utf8(value)) std::abort();
  } else {
    const auto k = opened.kind();
    if (k != ErrorKind::NotEncrypted && k != ErrorKind::Invalid && k != ErrorKind::NotAuthentic) std::abort();
  }
  const std::string shown = texts.shown(conversation, message, field, value);
  if (farwick::is_sealed_text(value) && !opened && shown != farwick::kUnreadableText) std::abort();
}

// A message record read as the relay reads it, and each of its texts opened at its place.
void read_message_record(const BranchTexts& texts, const json& record) {
  const auto message = farwick::schema::read_message(record);
  if (!message) {
    if (record.is_object()) std::abort();
    return;
  }
  open_field(texts, kConversation, kMessage, farwick::text_field::kText, message->text);
  if (message->progress) {
    open_field(texts, kConversation, kMessage, farwick::text_field::kProgressText, message->progress->text);
    open_field(texts, kConversation, kMessage, farwick::text_field::kProgressStep, message->progress->step);
    if (message->progress->live) {
      open_field(texts, kConversation, kMessage, farwick::text_field::progress_chunk("c000000"), *message->progress->live);
    }
  }
  const auto approvals = record.find(farwick::schema::kApprovals);
  if (approvals == record.end() || !approvals->is_object()) return;
  for (const auto& [id, value] : approvals->items()) {
    const auto entry = farwick::schema::read_approval(value);
    if (!entry) continue;
    open_field(texts, kConversation, kMessage, farwick::text_field::approval_details(id), entry->details);
    // What a person reads before deciding: with a key, only a text sealed at its place shows.
    for (const auto& [field, value] : {std::pair{farwick::text_field::approval_tool(id), entry->tool},
                                       std::pair{farwick::text_field::approval_plan(id), entry->plan},
                                       std::pair{farwick::text_field::approval_questions(id), entry->questions}}) {
      const auto shown = texts.shown_for_decision(kConversation, kMessage, field, value);
      if (shown && texts.sealing() && !texts.open(kConversation, kMessage, field, value)) std::abort();
    }
    const farwick::ApprovalPlace at{kConversation, kMessage, id};
    const auto decision = farwick::read_decision(texts, at, *entry);
    // Only a decision that opens to "allow" at this very place allows.
    if (decision && decision->decision.allow) {
      auto word = texts.open(kConversation, kMessage, farwick::text_field::approval_decision(id), entry->decision);
      if (!word || *word != farwick::schema::kAllow || !decision->refused.empty()) std::abort();
      // Answers that count are an object that opened at their own place.
      if (!decision->answers.is_null() &&
          (!decision->answers.is_object() ||
           !texts.open(kConversation, kMessage, farwick::text_field::approval_answers(id), entry->answers))) {
        std::abort();
      }
    }
  }
}

void read_presence_record(const BranchTexts& texts, const json& record) {
  for (const auto& p : farwick::schema::read_projects(record)) {
    open_field(texts, farwick::text_field::kPresenceConversation, "computer-1", farwick::text_field::project_name(p.id),
               p.name);
  }
}

// The string in every text field of each record, as the branch may hold it.
void string_in_every_field(const BranchTexts& texts, const std::string& s) {
  const json message{
      {"role", "user"},
      {"status", "pending"},
      {"text", s},
      {"progress", {{"text", s}, {"step", s}, {"chunks", {{"c000000", s}}}}},
      {"approvals", {{"a1", {{"tool", "Bash"}, {"details", s}, {"decision", s}, {"message", s}}},
                     {"a2", {{"kind", "plan"}, {"tool", s}, {"details", s}, {"plan", s}, {"decision", s}, {"then", s}}},
                     {"a3", {{"kind", "question"}, {"tool", s}, {"details", s}, {"questions", s}, {"decision", s},
                             {"answers", s}}}}}};
  read_message_record(texts, message);
  read_presence_record(texts, json{{"projects", {{"p1", {{"name", s}}}}}});
}

constexpr std::string_view kThisComputer = "computer-1";

// Any bytes as a prompt's `settings`, and as the text sealed in its place: settings come out only
// for a record of strings, role "user", addressed to this computer; every other way an error of a
// known kind, never a run.
void bound_settings_of(std::string_view bytes) {
  auto bound = [](const BranchTexts& texts, std::string_view message, std::string_view value) {
    return farwick::bound_prompt_settings(texts, kConversation, message, value, kThisComputer);
  };
  auto given = bound(with_key(), kMessage, bytes);
  if (given) std::abort();  // nothing but the account key seals at this place
  const auto k = given.kind();
  if (k != ErrorKind::NotEncrypted && k != ErrorKind::Invalid && k != ErrorKind::NotAuthentic) std::abort();
  auto sealed = with_key().seal(kConversation, kMessage, farwick::text_field::kSettings, farwick::utf8_lossy(bytes));
  if (!sealed) std::abort();
  auto taken = bound(with_key(), kMessage, sealed.value());
  auto parsed = farwick::parse_settings_text(farwick::utf8_lossy(bytes));
  const bool runs = parsed && parsed->role == "user" && parsed->computer == kThisComputer;
  if (bool(taken) != runs) std::abort();
  if (taken && !(*taken == *parsed)) std::abort();
  if (!taken && taken.kind() != ErrorKind::Invalid && taken.kind() != ErrorKind::Refused) std::abort();
  if (parsed && farwick::parse_settings_text(farwick::settings_text(*parsed)).value() != *parsed) std::abort();
  // Moved to another message, the same sealed record never opens.
  if (bound(with_key(), "-Ogbptg-mnopqrstuvwx", sealed.value())) std::abort();
  // Without a key nothing is bound.
  if (bound(without_key(), kMessage, sealed.value())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const farwick::TextPlace place{"uidFuzz", kConversation, kMessage, "text"};

  auto opened = farwick::open_text(fixed_keys(), place, text);
  if (opened) {
    if (!farwick::is_valid_utf8(*opened)) std::abort();
  } else {
    const auto k = opened.kind();
    if (k != ErrorKind::NotEncrypted && k != ErrorKind::Invalid && k != ErrorKind::NotAuthentic) std::abort();
    if ((k == ErrorKind::NotEncrypted) == farwick::is_sealed_text(text)) std::abort();
  }

  // An attachment's chunk and description as the relay reads them: bytes that open give back
  // exactly what seals to them; a description that reads is written back the same.
  for (const BranchTexts* texts : {&with_key(), &without_key()}) {
    const std::string chunk_field = farwick::text_field::attachment_chunk("a0", "c000");
    if (auto bytes = texts->open_bytes(kConversation, kMessage, chunk_field, text); bytes && !texts->sealing()) {
      if (texts->seal_bytes(kConversation, kMessage, chunk_field, *bytes).value() != text) std::abort();
    }
  }
  if (auto meta = farwick::schema::read_attachment_meta(text)) {
    if (farwick::schema::read_attachment_meta(farwick::schema::attachment_meta_text(*meta)) != meta) std::abort();
    if (meta->size < 0 || meta->chunks < 1 || meta->sha256.size() != 64) std::abort();
  }
  if (auto settings = farwick::parse_settings_text(text)) {
    auto count = farwick::attachment_count(*settings);
    if (count && (*count < 0 || *count > farwick::kMostAttachments)) std::abort();
    if (!count && count.kind() != ErrorKind::Refused) std::abort();
  }

  // Strings in a record are UTF-8 (the database and the relay's reading make them so).
  const std::string as_string = farwick::utf8_lossy(text);
  for (const BranchTexts* texts : {&with_key(), &without_key()}) string_in_every_field(*texts, as_string);

  const auto record = json::parse(text, nullptr, false);
  if (!record.is_discarded()) {
    for (const BranchTexts* texts : {&with_key(), &without_key()}) {
      read_message_record(*texts, record);
      read_presence_record(*texts, record);
    }
    auto offer = farwick::read_pairing_offer(record);
    if (offer) {
      auto keys = farwick::open_pairing_offer(*offer, kSecret, "uidFuzz", 1);
      if (keys && keys->key_id != offer->key_id) std::abort();
      if (farwick::read_pairing_offer(farwick::pairing_offer_json(*offer)).value() != *offer) std::abort();
    } else if (offer.kind() != ErrorKind::Invalid) {
      std::abort();
    }
  }

  bound_settings_of(text);

  auto secret = farwick::parse_pairing_code(text);
  if (secret && farwick::parse_pairing_code(farwick::pairing_code(*secret)).value() != *secret) std::abort();

  auto ran = farwick::RanMessages::parse(text);
  if (ran) {
    auto again = farwick::RanMessages::parse(ran->file_text());
    if (!again || again->size() != ran->size() || again->floor_ms() != ran->floor_ms()) std::abort();
  } else if (ran.kind() != ErrorKind::Invalid) {
    std::abort();
  }
  return 0;
}
