#include <iostream>

#include "platform/branch_schema.hpp"
#include "remote/branch_records.hpp"
#include "remote/conversation_list.hpp"
#include "remote/exit_codes.hpp"
#include "remote/remote_commands.hpp"

namespace farwick::remote {

Task<int> run_conversations(RemoteBranch& db) {
  auto reply = co_await db.call("GET", schema::branch());
  if (!reply || !reply->ok()) co_return report_db_failure("listing conversations", reply, db);
  nlohmann::json branch = std::move(reply->body);
  // The list shows no text of a message; only the project names its computers publish are opened.
  if (branch.is_object() && branch.contains(schema::kComputers)) {
    RecordOpener(db.texts()).open_computers(branch[schema::kComputers]);
  }
  std::cout << conversations_table(summarize_conversations(branch));
  co_return kOk;
}

}  // namespace farwick::remote
