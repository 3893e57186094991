#include <iostream>

#include "platform/branch_schema.hpp"
#include "remote/conversation_list.hpp"
#include "remote/exit_codes.hpp"
#include "remote/remote_commands.hpp"

namespace farwick::remote {

Task<int> run_conversations(RemoteBranch& db) {
  auto reply = co_await db.call("GET", schema::branch());
  if (!reply || !reply->ok()) co_return report_db_failure("listing conversations", reply, db);
  std::cout << conversations_table(summarize_conversations(reply->body));
  co_return kOk;
}

}  // namespace farwick::remote
