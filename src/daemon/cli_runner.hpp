// Runs the `claude` CLI once for one prompt.
#pragma once

#include <map>
#include <string>

#include "platform/async.hpp"
#include "platform/result.hpp"

namespace farwick {

// The environment the CLI gets: ours without CLAUDECODE, with a fixed PATH built on the home
// folder, HOME always set, TERM=xterm-256color.
std::map<std::string, std::string> claude_environment(char** environ_block);

// Success carries the trimmed answer; failure the error text that the answer record carries.
// A prompt holding a NUL character is refused (kind Invalid) without running anything.
// Cancellable through the awaiting coroutine's cancellation slot: the CLI and everything it
// started are ended, and the result is an error of kind Cancelled.
Task<Result<std::string>> run_claude(std::string claude_path, std::string working_dir, std::string prompt);

}  // namespace farwick
