// Room daemon/stream/: following the branch: the event stream and its parser, the branch mirror,
// the snapshot walk, the backoff between opens. It may use cycle/.
//
// One event stream of the user's branch: opened, fed into the branch mirror until it ends, and
// told apart by how it ended, so the relay knows whether to reopen, renew the token or poll.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "daemon/stream/branch_mirror.hpp"
#include "platform/async.hpp"
#include "platform/branch_client.hpp"

namespace farwick {

struct BranchStreamEnd {
  enum class Kind {
    Ended,           // the server closed the stream
    Transport,       // refused, cut, silent past the idle bound
    Status,          // a reply other than 200 (see `status`)
    NotEventStream,  // 200, but not text/event-stream: something between us and the database
    Revoked,         // auth_revoked or cancel: renew the token, then reopen
    Invalid,         // an event that cannot be read; the mirror was emptied
    Cancelled,       // the awaiting coroutine was cancelled
  };
  Kind kind = Kind::Ended;
  int status = 0;
  bool had_snapshot = false;  // the first put at "/" was applied
  std::string detail;         // for the log: never the address's query
};

// Reads the stream of the whole branch into `mirror`, which is emptied first. `changed` is called after each piece of the stream that changed a mirror holding
// its snapshot, on the client's executor and never during an await of the caller.
Task<BranchStreamEnd> read_branch_stream(BranchClient& db, BranchMirror& mirror,
                                         std::function<void()> changed, std::chrono::milliseconds idle);

}  // namespace farwick
