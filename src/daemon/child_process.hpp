// Starting a program and collecting its output without blocking a runtime thread.
#pragma once

#include <map>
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
};

struct ChildOutcome {
  std::optional<int> exit_code;  // nothing when a signal ended it
  std::string out;
  std::string err;
};

// Fails with "spawn: <reason>" when the program cannot be started (kind "start"), or with the
// description of a read or wait failure (kind "run").
struct ChildError {
  bool at_start = false;
  std::string text;
};

Task<std::variant<ChildOutcome, ChildError>> run_child(ChildSpec launch);

}  // namespace farwick
