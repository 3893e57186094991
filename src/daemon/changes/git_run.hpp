// One git command for this room: run to its end, its output kept, a failure as an error value.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/async.hpp"
#include "platform/result.hpp"

namespace farwick::changes_git {

struct GitOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// The environment the relay runs git in: the one the CLI gets (claude_environment), so git finds
// the person's own configuration as their runs do.
std::map<std::string, std::string> relay_git_environment();

// `git args…` in `folder`. Io when git cannot be started or read; Cancelled when cancelled; any
// exit status is a value, since for some commands 1 is an answer ("not in a work tree").
Task<Result<GitOutput>> run(std::string folder, std::vector<std::string> args, std::map<std::string, std::string> env);

// `program args…` with git's environment as run() sets it (a shell that pipes git's output).
Task<Result<GitOutput>> run_program(std::string folder, std::string program, std::vector<std::string> args,
                                    std::map<std::string, std::string> env);

// `git args…`, where anything but exit status 0 is an error (Failed, with the first line git wrote to
// its standard error).
Task<Result<std::string>> output_of(std::string folder, std::vector<std::string> args,
                                    std::map<std::string, std::string> env);

}  // namespace farwick::changes_git
