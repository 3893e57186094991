// Room daemon/stream/: following the branch: the event stream and its parser, the branch mirror,
// the snapshot walk, the backoff between opens. It may use cycle/.
//
// One event stream of the user's branch: opened, fed into the branch mirror until it ends, and
// told apart by how it ended, so the relay knows whether to reopen, renew the token or poll.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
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

// Whether JSON text of the branch (an event's data, a whole snapshot) names the account's
// `_encryption` record, as a key or in a path. Inside a JSON string its quotes are escaped, so a
// text that merely mentions it never matches; and a match only makes a computer stricter.
bool names_encryption_record(std::string_view json_text);

// Reads the stream of the whole branch into `mirror`, which is emptied first. `changed` is called after each piece of the stream that changed a mirror holding
// its snapshot, on the client's executor and never during an await of the caller;
// `session_request` too after a piece that may have touched the computer sessions' requests, and
// `encryption_seen` after one that names the account's `_encryption` record (written, replaced or
// deleted: it existed), so a computer learns that the account encrypts while it runs.
Task<BranchStreamEnd> read_branch_stream(BranchClient& db, BranchMirror& mirror,
                                         std::function<void()> changed, std::chrono::milliseconds idle,
                                         std::function<void()> session_request = {},
                                         std::function<void()> encryption_seen = {});

}  // namespace farwick
