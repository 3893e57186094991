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

namespace farwick::remote {
namespace {

using json = nlohmann::json;

// One line of the details, without control characters, at most 80 characters.
std::string one_line(const std::string& details) {
  std::string first = details.substr(0, details.find('\n'));
  first = without_control_characters(first);
  const auto start = utf8_prefix(first, 80);
  std::string shown(start);
  if (start.size() < first.size() || first.size() < details.size()) shown.append("…");
  return shown;
}

}  // namespace

std::vector<OpenApproval> open_approvals(const json& branch) {
  std::vector<OpenApproval> out;
  if (!branch.is_object()) return out;
  for (const auto& [conversation, c] : branch.items()) {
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
        if (!entry || !entry->decision.empty()) continue;
        out.push_back(OpenApproval{id, conversation, message, read->claimed_by ? read->claimed_by->computer : "",
                                   entry->tool, entry->details, entry->requested.value_or(0)});
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.requested < b.requested; });
  return out;
}

void print_approval(const OpenApproval& a) {
  std::cout << a.id << "  " << a.conversation << "  " << (a.computer.empty() ? "-" : a.computer) << "  "
            << without_control_characters(a.tool) << "  " << one_line(a.details) << "\n";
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
      auto messages = c->is_object() ? c->find(schema::kMessages) : c->end();
      if (messages == c->end() || !messages->is_object()) continue;
      for (auto m = messages->begin(); m != messages->end(); ++m) {
        auto approvals = m->is_object() ? m->find(schema::kApprovals) : m->end();
        if (approvals == m->end() || !approvals->is_object()) continue;
        for (auto a = approvals->begin(); a != approvals->end(); ++a) opener.open_approval(c.key(), m.key(), a.key(), *a);
      }
    }
  }
  co_return branch;
}

}  // namespace

Task<int> run_approvals(RemoteBranch& db) {
  auto read = co_await read_branch(db);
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

Task<int> run_decide(RemoteBranch& db, std::string id, bool allow, std::string message) {
  // A decision a computer cannot authenticate would count for nothing there.
  if (int code = co_await check_paired(db); code != kOk) co_return code;
  auto read = co_await read_branch(db);
  if (read.index() != 0) co_return std::get<1>(read);
  for (const auto& a : open_approvals(std::get<0>(read))) {
    if (a.id != id) continue;
    co_return co_await write_decision(db, a, allow, message);
  }
  std::cerr << "farwick-remote: request " << id << " is no longer open (decided, timed out, or its prompt ended)\n";
  co_return kNoLongerOpen;
}

Task<Result<DbReply>> put_decision(RemoteBranch& db, std::string conversation, std::string message, std::string id,
                                   bool allow, std::string reason) {
  auto record = decision_record_at(db.texts(), conversation, message, id, allow, reason);
  if (!record) co_return record.failure();
  co_return co_await db.call("PATCH", schema::approval(conversation, message, id), record->dump());
}

Task<int> write_decision(RemoteBranch& db, const OpenApproval& a, bool allow, const std::string& message) {
  auto written = co_await put_decision(db, a.conversation, a.message, a.id, allow, message);
  if (!written || !written->ok()) co_return report_db_failure("writing the decision", written, db);
  std::cout << (allow ? "allowed " : "denied ") << a.id << " (" << without_control_characters(a.tool) << ")\n";
  co_return kOk;
}

}  // namespace farwick::remote
