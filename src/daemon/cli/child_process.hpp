// Starting a program and collecting its output without blocking a runtime thread.
#pragma once

#include <functional>
#include <map>
#include <string_view>
#include <variant>
#include <optional>
#include <string>
#include <vector>

#include "platform/async.hpp"
#include "platform/result.hpp"

namespace farwick {

struct ChildSpec {
  std::string program;                 // with a '/', used as is; without, looked up along env PATH
  std::vector<std::string> args;       // not counting the program itself
  std::string working_dir;
  std::map<std::string, std::string> env;  // the child's whole environment
  // Written to the child's standard input, which is then closed; nothing: stdin is /dev/null.
  // Writing needs SIGPIPE ignored in this process (the program and the tests do so at start).
  std::optional<std::string> input;
  // Given each piece of stdout as it arrives (it is still collected in ChildOutcome::out), on the
  // run's own strand: for callers that show what the program is doing before it ends.
  std::function<void(std::string_view)> on_output = {};
};

struct ChildOutcome {
  std::optional<int> exit_code;  // nothing when a signal ended it
  std::string out;
  std::string err;
  // The program exited while something it started still held stdout or stderr open; reading
  // stopped a short grace period after the exit.
  bool output_left_open = false;
};

enum class ChildErrorKind {
  Start,      // the program could not be started: text is the reason
  Run,        // reading its output or awaiting its exit failed
  Cancelled,  // cancelled while it ran: its process group was ended and it was reaped
};

struct ChildError {
  ChildErrorKind kind = ChildErrorKind::Run;
  std::string text;
};

// Runs the program in a process group of its own and completes when it has exited (plus a
// short grace period for output still in flight), with everything it wrote by then.
//
// Cancellable through the awaiting coroutine's cancellation slot (terminal, partial or total,
// as far as that coroutine's filter lets them through): the group gets SIGTERM, then SIGKILL
// if the program has not exited after a grace period; the program is reaped and the run
// completes with ChildErrorKind::Cancelled. A cancellation that arrives before the start runs
// nothing; one that arrives after the program exited changes nothing.
Task<std::variant<ChildOutcome, ChildError>> run_child(ChildSpec launch);

}  // namespace farwick
