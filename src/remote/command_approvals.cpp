// farwick-remote approvals / approve / deny: the tool uses that wait for a person's decision, on
// every computer of the account.
#include <algorithm>
#include <iostream>
#include <variant>

#include "daemon/cli/progress_step.hpp"
#include "platform/branch_schema.hpp"
#include "platform/text.hpp"
#include "remote/branch_records.hpp"
#include "remote/exit_codes.hpp"
#include "remote/remote_commands.hpp"
#include "crypto/branch_texts.hpp"
#include "crypto/prompt_settings.hpp"

namespace farwick::remote {
namespace {

using json = nlohmann::json;

// Splits at each line feed and keeps empty lines: "a\nb\n" gives "a", "b" and an empty last line,
// and an empty text gives one empty line.
std::vector<std::string> lines_of_text(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// One line of the details, without control characters, at most 80 characters.
std::string one_line(const std::string& details) {
  std::string first = details.substr(0, details.find('\n'));
  first = without_control_characters(first);
  const auto start = utf8_prefix(first, 80);
  std::string shown(start);
  // The ellipsis marks anything left out, later lines included: "ls\npwd" is shown as "ls…", since
  // its first line has 2 of the 6 bytes.
  if (start.size() < first.size() || first.size() < details.size()) shown.append("…");
  return shown;
}

}  // namespace

// Collects the undecided requests of all running prompts. The texts must have been opened already,
// as read_branch does, because readability is judged here by comparing them with kUnreadableText.
std::vector<OpenApproval> open_approvals(const json& branch) {
  std::vector<OpenApproval> out;
  if (!branch.is_object()) return out;
  for (const auto& [conversation, c] : branch.items()) {
    // Names with a leading underscore are not conversations; `_computers`, for one, holds what the
    // computers publish.
    if (!c.is_object() || conversation.starts_with("_")) continue;
    const auto messages = c.find(schema::kMessages);
    if (messages == c.end() || !messages->is_object()) continue;
    for (const auto& [message, m] : messages->items()) {
      const auto read = schema::read_message(m);
      if (!read || !read->is_prompt() || read->status != schema::kProcessing) continue;  // a prompt still running
      const auto approvals = m.find(schema::kApprovals);
      if (approvals == m.end() || !approvals->is_object()) continue;
      for (const auto& [id, a] : approvals->items()) {
        const auto entry = schema::read_approval(a);
        // An empty decision means still open. One that could not be opened reads as
        // kUnreadableText, which is not empty, so that request counts as decided.
        if (!entry || !entry->decision.empty()) continue;
        // A request without a time gets 0 and therefore sorts before the others; without a claim
        // the computer stays empty and is printed as "-".
        OpenApproval open{id, conversation, message, read->claimed_by ? read->claimed_by->computer : "", entry->kind,
                          entry->tool, entry->details, entry->plan, json::array(), entry->requested.value_or(0), true};
        open.readable = entry->tool != kUnreadableText && entry->details != kUnreadableText;
        if (entry->kind == schema::kKindPlan) open.readable = open.readable && entry->plan != kUnreadableText;
        if (entry->kind == schema::kKindQuestion) {
          open.questions = json::parse(entry->questions, nullptr, false);
          // Questions that are no JSON array, broken JSON included, make the request unreadable.
          // The empty array put in their place lets later loops run over it without a check.
          open.readable = open.readable && open.questions.is_array();
          if (!open.questions.is_array()) open.questions = json::array();
        }
        out.push_back(std::move(open));
      }
    }
  }
  // Oldest first; requests with the same time come in no fixed order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.requested < b.requested; });
  return out;
}

void print_approval(const OpenApproval& a) {
  std::cout << a.id << "  " << a.conversation << "  " << (a.computer.empty() ? "-" : a.computer) << "  ";
  // An unreadable request is still listed with its id, since it can be denied by that id even
  // though it cannot be approved.
  if (!a.readable) {
    std::cout << (a.kind == schema::kKindTool ? without_control_characters(a.tool) : a.kind) << "  "
              << kUnreadableText << "\n";
    return;
  }
  if (a.kind == schema::kKindPlan) {
    std::cout << "plan  " << one_line(a.plan) << "\n";
    for (const auto& line : lines_of_text(a.plan)) std::cout << "    " << without_control_characters(line) << "\n";
    return;
  }
  if (a.kind == schema::kKindQuestion) {
    std::cout << "question  " << a.questions.size() << (a.questions.size() == 1 ? " question" : " questions") << "\n";
    for (const auto& q : a.questions) {
      std::cout << "    " << without_control_characters(schema::string_field(q, "question"))
                << (q.value("multiSelect", false) == true ? " (one or more)" : "") << "\n";
      const auto options = q.is_object() ? q.find("options") : q.end();
      if (options == q.end() || !options->is_array()) continue;
      for (const auto& o : *options) {
        const std::string description = schema::string_field(o, "description");
        std::cout << "      " << without_control_characters(schema::string_field(o, "label"))
                  << (description.empty() ? "" : "  " + one_line(description)) << "\n";
      }
    }
    return;
  }
  std::cout << without_control_characters(a.tool) << "  " << one_line(a.details) << "\n";
}

namespace {

// The branch with the texts of its approval requests opened, or the exit code of why it could not
// be read (said already). Only the requests: the rest of a long history need not be opened.
Task<std::variant<json, int>> read_branch(RemoteBranch& db) {
  auto reply = co_await db.call("GET", schema::branch());
  if (!reply || !reply->ok()) co_return report_db_failure("reading the approval requests", reply, db);
  json branch = std::move(reply->body);
  RecordOpener opener(db.texts());
  if (branch.is_object()) {
    for (auto c = branch.begin(); c != branch.end(); ++c) {
      // end() stands for "no messages" also when the node is not an object, so the one test below
      // covers both cases.
      auto messages = c->is_object() ? c->find(schema::kMessages) : c->end();
      if (messages == c->end() || !messages->is_object()) continue;
      for (auto m = messages->begin(); m != messages->end(); ++m) {
        auto approvals = m->is_object() ? m->find(schema::kApprovals) : m->end();
        if (approvals == m->end() || !approvals->is_object()) continue;
        // The three keys on the way down are the place the texts were sealed at, and they are
        // opened within branch itself, so the caller gets the changed copy.
        for (auto a = approvals->begin(); a != approvals->end(); ++a) opener.open_approval(c.key(), m.key(), a.key(), *a);
      }
    }
  }
  co_return branch;
}

}  // namespace

Task<int> run_approvals(RemoteBranch& db) {
  auto read = co_await read_branch(db);
  // Index 0 holds the branch and index 1 an exit code whose message has already been printed, so
  // the code is passed on without another word.
  if (read.index() != 0) co_return std::get<1>(read);
  const auto open = open_approvals(std::get<0>(read));
  if (open.empty()) {
    std::cout << "No tool use waits for a decision.\n";
    co_return kOk;
  }
  std::cout << "ID  CONVERSATION  COMPUTER  TOOL  DETAILS\n";
  for (const auto& a : open) print_approval(a);
  co_return kOk;
}

Task<int> run_decide(RemoteBranch& db, std::string id, bool allow, std::string message, std::string then) {
  // A decision a computer cannot authenticate would count for nothing there.
  if (int code = co_await check_paired(db); code != kOk) co_return code;
  // The branch is read afresh for each decision, so a request that was decided or whose prompt
  // ended since it was listed is not found and ends in kNoLongerOpen.
  auto read = co_await read_branch(db);
  if (read.index() != 0) co_return std::get<1>(read);
  for (const auto& a : open_approvals(std::get<0>(read))) {
    if (a.id != id) continue;
    // Only allowing needs a readable request; a denial goes on, so that nobody approves what they
    // could not read and the request can still be closed.
    if (allow && !a.readable) {
      std::cerr << "farwick-remote: request " << id << " cannot be approved: " << kUnreadableText
                << "; deny it with `farwick-remote deny " << id << "`\n";
      co_return kUsage;
    }
    if (allow && a.kind == schema::kKindQuestion) {
      std::cerr << "farwick-remote: request " << id << " is a question: answer it with `farwick-remote answer " << id
                << " LABEL...`\n";
      co_return kUsage;
    }
    if (!then.empty() && a.kind != schema::kKindPlan) {
      std::cerr << "farwick-remote: --then applies to a plan, and request " << id << " is not one\n";
      co_return kUsage;
    }
    // An approved plan needs a mode to go on in. Left empty, it would be missing from the decision
    // and adopt_plan_mode would write an empty mode to the conversation.
    if (allow && a.kind == schema::kKindPlan && then.empty()) then = "ask";
    co_return co_await write_decision(db, a, allow, message, then);
  }
  std::cerr << "farwick-remote: request " << id << " is no longer open (decided, timed out, or its prompt ended)\n";
  co_return kNoLongerOpen;
}

// Works in two passes: each label is assigned to a question, then each question gets its answer.
// With the questions Q1 (A, B) and Q2 (C, D), the label B and the other text "later", Q1 gets "B"
// and Q2, left without a label, gets "later".
Result<json> question_answers(const json& questions, const std::vector<std::string>& labels, const std::string& other) {
  std::vector<std::vector<std::string>> chosen(questions.size());
  for (const auto& label : labels) {
    bool found = false;
    // The search stops at the first question that offers the label, so one label counts for one
    // question only.
    for (std::size_t i = 0; i < questions.size() && !found; ++i) {
      const auto options = questions[i].is_object() ? questions[i].find("options") : questions[i].end();
      if (options == questions[i].end() || !options->is_array()) continue;
      for (const auto& o : *options) {
        if (schema::string_field(o, "label") == label) {
          chosen[i].push_back(label);
          found = true;
          break;
        }
      }
    }
    if (!found) return Error{"\"" + without_control_characters(label) + "\" is no option of this question; give its own words with --other"};
  }
  json answers = json::object();
  // Starting as used when no text was given lets one flag answer the only thing the loop asks:
  // whether there is still a text for a question without a label.
  bool other_used = other.empty();
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const std::string question = schema::string_field(questions[i], "question");
    const bool several = questions[i].is_object() && questions[i].value("multiSelect", false) == true;
    if (chosen[i].size() > 1 && !several) return Error{"\"" + without_control_characters(question) + "\" takes one answer"};
    if (chosen[i].empty()) {
      // The text serves one question; a second one without a label is an error, not a repeat of
      // the same words.
      if (other_used) return Error{"\"" + without_control_characters(question) + "\" has no answer"};
      answers[question] = other;
      other_used = true;
      continue;
    }
    std::string joined;
    // Several labels become one text in the order they were given: A and C are stored as "A, C".
    for (const auto& label : chosen[i]) joined += (joined.empty() ? "" : ", ") + label;
    answers[question] = joined;
  }
  // If the labels answered each question, the person's own words would be lost silently, so the
  // whole answer is refused.
  if (!other_used) return Error{"--other has no question left to answer"};
  return answers;
}

Task<int> run_answer(RemoteBranch& db, std::string id, std::vector<std::string> labels, std::string other) {
  if (int code = co_await check_paired(db); code != kOk) co_return code;
  auto read = co_await read_branch(db);
  if (read.index() != 0) co_return std::get<1>(read);
  for (const auto& a : open_approvals(std::get<0>(read))) {
    if (a.id != id) continue;
    if (!a.readable) {
      std::cerr << "farwick-remote: request " << id << " cannot be answered: " << kUnreadableText
                << "; deny it with `farwick-remote deny " << id << "`\n";
      co_return kUsage;
    }
    if (a.kind != schema::kKindQuestion) {
      std::cerr << "farwick-remote: request " << id << " is not a question: approve or deny it\n";
      co_return kUsage;
    }
    // Labels are checked against the questions before anything is written, so a mistyped one
    // leaves the request open for another try.
    auto answers = question_answers(a.questions, labels, other);
    if (!answers) {
      std::cerr << "farwick-remote: " << answers.error() << "\n";
      co_return kUsage;
    }
    // An answer is written as an allow, because decision_record_at takes answers over only then;
    // reason and next mode stay empty.
    co_return co_await write_decision(db, a, true, {}, {}, answers->dump());
  }
  std::cerr << "farwick-remote: request " << id << " is no longer open (decided, timed out, or its prompt ended)\n";
  co_return kNoLongerOpen;
}

// A record that could not be sealed comes back as a failed Result before any request is sent, so
// the caller handles it like a database failure.
Task<Result<DbReply>> put_decision(RemoteBranch& db, std::string conversation, std::string message, std::string id,
                                   bool allow, std::string reason, std::string then, std::string answers) {
  auto record = decision_record_at(db.texts(), conversation, message, id, allow, reason, then, answers);
  if (!record) co_return record.failure();
  // PATCH changes only the fields it names, so the request's tool, details and time stay beside
  // the decision.
  co_return co_await db.call("PATCH", schema::approval(conversation, message, id), record->dump());
}

// Changes the conversation's mode in its plain fields and, where it has sealed settings that open,
// in those too. They are read first because the sealed value can only be replaced whole, and its
// other settings must be kept.
Task<Result<DbReply>> adopt_plan_mode(RemoteBranch& db, const std::string& conversation, const std::string& then) {
  json fields{{schema::kMode, then}, {schema::kPermissions, schema::kAsk}};
  auto current = co_await db.call("GET", schema::conversation_settings(conversation));
  // A failed read is returned as it is, before anything was changed; going on would leave the
  // sealed settings with the old mode beside a new plain one.
  if (!current || !current->ok()) co_return current;
  const std::string value = current->body.is_string() ? current->body.get<std::string>() : std::string();
  // Having no settings is made a failure like settings that do not open, so both take the same
  // way: only the plain fields are written.
  auto opened = value.empty() ? Result<PromptSettings>(Error{"none", ErrorKind::Invalid})
                              : open_conversation_settings(db.texts(), conversation, value);
  // The role is checked so that only settings made for a conversation are sealed again as such.
  if (opened && opened->role == kSettingsRoleConversation) {
    opened->mode = then;
    auto sealed = seal_conversation_settings(db.texts(), conversation, *opened);
    if (!sealed) co_return sealed.failure();
    fields[schema::kSettings] = std::move(*sealed);
  }
  // Mode, permissions and sealed settings go out in one request, so they cannot end up half
  // changed between two writes.
  co_return co_await db.call("PATCH", schema::conversation(conversation), fields.dump());
}

// Writes the decision and prints the outcome, for run_decide as well as run_answer. For an allowed
// plan, then must name a mode, since it is passed on unchecked.
Task<int> write_decision(RemoteBranch& db, const OpenApproval& a, bool allow, const std::string& message,
                         const std::string& then, const std::string& answers) {
  auto written = co_await put_decision(db, a.conversation, a.message, a.id, allow, message, then, answers);
  if (!written || !written->ok()) co_return report_db_failure("writing the decision", written, db);
  const std::string what = a.kind == schema::kKindTool ? without_control_characters(a.tool) : a.kind;
  if (allow && a.kind == schema::kKindPlan) {
    // The conversation goes on in that mode (the run carries the plan out in it already).
    auto changed = co_await adopt_plan_mode(db, a.conversation, then);
    // The decision is already written at this point and stays in force; the failing exit code
    // tells only that the conversation kept its former mode or that the change was not confirmed.
    if (!changed || !changed->ok()) co_return report_db_failure("changing the conversation's mode", changed, db);
    std::cout << "approved " << a.id << " (plan), then " << then << "\n";
  } else if (allow && a.kind == schema::kKindQuestion) {
    std::cout << "answered " << a.id << " (question)\n";
  } else {
    std::cout << (allow ? "allowed " : "denied ") << a.id << " (" << what << ")\n";
  }
  co_return kOk;
}

}  // namespace farwick::remote
