/*
 * Reads the account's heartbeat and weighs it against this device's clock, either to print it with
 * an exit code that tells whether farwick seems to run, or to hand it to a command that is
 * explaining a missing answer.
 */
#include <chrono>
#include <iostream>

#include "platform/branch_schema.hpp"
#include "remote/exit_codes.hpp"
#include "remote/heartbeat_view.hpp"
#include "remote/remote_commands.hpp"

namespace farwick::remote {
namespace {

// Wall-clock time, because a steady clock's zero point means nothing on another computer.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Prints nothing: a failed read and an unreadable heartbeat both give nullopt, so wait_for_answer
// can still finish its own message.
Task<std::optional<HeartbeatView>> fetch_heartbeat(RemoteBranch& db) {
  auto reply = co_await db.call("GET", schema::heartbeat());
  if (!reply || !reply->ok()) co_return std::nullopt;
  co_return read_heartbeat(reply->body, now_ms());
}

Task<int> run_heartbeat(RemoteBranch& db) {
  auto reply = co_await db.call("GET", schema::heartbeat());
  if (!reply || !reply->ok()) co_return report_db_failure("reading the heartbeat", reply, db);
  auto view = read_heartbeat(reply->body, now_ms());
  if (!view) {
    std::cerr << "farwick-remote: no heartbeat: farwick has not run for " << db.who().email << " yet\n";
    co_return kNoAnswer;
  }
  std::cout << heartbeat_text(*view);
  // A stale heartbeat is still shown on stdout; only the exit code and stderr set it apart from a
  // fresh one.
  if (view->stale()) {
    std::cerr << "farwick-remote: the heartbeat is older than " << kStaleHeartbeatSeconds
              << " s: farwick is probably not running\n";
    co_return kNoAnswer;
  }
  co_return kOk;
}

}  // namespace farwick::remote
