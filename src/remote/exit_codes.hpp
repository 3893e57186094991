// farwick-remote's exit codes, one per kind of outcome, so scripts can tell them apart.
#pragma once

namespace farwick::remote {

enum ExitCode : int {
  kOk = 0,
  kAnswerIsError = 1,        // the relay answered, and its answer is an error
  kUsage = 2,                // bad arguments or missing settings
  kAuthRefused = 3,          // sign-in failed, or the database refused the token
  kNotPaired = 3,            // the account uses end-to-end encryption and this device holds no usable key
  kUnknownConversation = 4,  // no such conversation (or it vanished while waiting)
  kNoAnswer = 5,             // nothing answered within the bound; no fresh heartbeat
  kUnreachable = 6,          // a service could not be reached or answered unexpectedly
  kNothingToCancel = 7,      // cancel found no pending or running prompt in the conversation
  kNoLongerOpen = 7,         // approve/deny: the request was decided, timed out, or its prompt ended
  kInterrupted = 130,        // send was left with Ctrl-C (128 + SIGINT, as shells report it)
};

}  // namespace farwick::remote
