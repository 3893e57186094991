#include <iostream>

#include "daemon/cli/progress_step.hpp"
#include "platform/branch_schema.hpp"
#include "platform/text.hpp"
#include "remote/answer_match.hpp"
#include "remote/branch_records.hpp"
#include "remote/exit_codes.hpp"
#include "remote/remote_commands.hpp"

namespace farwick::remote {
namespace {

// The prompt's start on one line, as the list shows it.
std::string gist(const std::string& text) {
  const std::string line = without_control_characters(text);
  const auto start = utf8_prefix(line, 50);
  std::string shown("\"");
  shown.append(start);
  if (start.size() < line.size()) shown.append("…");
  return shown.append("\"");
}

}  // namespace

// Marks the conversation's open prompts cancelled, oldest first; the relay answers each with
// "cancelled from the remote client" (a running one as soon as it sees the mark, a pending one
// when its turn comes, without running it).
Task<int> run_cancel(RemoteBranch& db, std::string conversation) {
  if (int code = co_await check_conversation(db, conversation); code != kOk) co_return code;
  auto reply = co_await db.call("GET", schema::messages(conversation));
  if (!reply || !reply->ok()) co_return report_db_failure("reading the conversation", reply, db);
  nlohmann::json messages = std::move(reply->body);
  RecordOpener(db.texts()).open_messages(conversation, messages);
  const auto open = open_prompts(messages);
  if (open.empty()) {
    std::cerr << "farwick-remote: nothing to cancel in conversation " << conversation
              << ": no prompt is pending or running\n";
    co_return kNothingToCancel;
  }
  for (const auto& p : open) {
    auto written = co_await write_cancel(db, conversation, p.key);
    if (!written || !written->ok()) co_return report_db_failure("cancelling prompt " + p.key, written, db);
    std::cout << "cancelled " << p.key << " (" << (p.status == schema::kProcessing ? "running" : "pending") << "): "
              << gist(p.text) << (p.cancel_asked ? " (asked before)" : "") << "\n";
  }
  co_return kOk;
}

}  // namespace farwick::remote
