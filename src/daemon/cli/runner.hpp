// Room daemon/cli/: the `claude` child process: finding it, starting it with its arguments,
// reading its stream into progress steps and live text. It may use the rooms below it (cycle/,
// stream/, presence/, approvals/, …: src/include_order.txt); never prompts/.
//
// Runs the `claude` CLI once for one prompt.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/approvals/wire.hpp"
#include "daemon/cli/child_process.hpp"
#include "platform/async.hpp"
#include "platform/result.hpp"
#include "state/run_mode.hpp"

namespace farwick {

// The environment the CLI gets: ours without CLAUDECODE, with a fixed PATH built on the home
// folder, HOME always set, TERM=xterm-256color.
std::map<std::string, std::string> claude_environment(char** environ_block);

// Skip mode: every tool use allowed without asking.
std::vector<std::string> skip_permission_flags();

// A picture handed to the CLI beside the prompt's text, as an image block.
struct PictureBlock {
  std::string media_type;  // "image/png", "image/jpeg", "image/gif" or "image/webp"
  std::string bytes;
};

// One line of `--input-format stream-json`: a user message holding `text` as its first block and
// then one base64 image block per picture.
std::string claude_user_message_line(std::string_view text, const std::vector<PictureBlock>& pictures = {});

// What one run adds to `claude -p`. The prompt always goes to the CLI's standard input, never on
// its command line: as one stream-json user message line when `flags` ask for stream-json output
// (adding `--input-format stream-json`), else as plain text.
struct ClaudeInvocation {
  std::vector<std::string> flags;                      // after -p and the permissions
  std::function<void(std::string_view)> on_output = {};  // stdout as it arrives (see ChildSpec)
  // How the CLI may use its tools: skip_permission_flags() or ask_permission_flags().
  std::vector<std::string> permissions = skip_permission_flags();
  // Pictures beside the text (stream-json input only), and folders outside the working folder the
  // CLI's file tools may read (--add-dir): a prompt's attachments.
  std::vector<PictureBlock> pictures = {};
  std::vector<std::string> add_dirs = {};
};

// Plan, Ask and Accept edits: --permission-mode plan, default or acceptEdits, and every tool use the
// mode leaves to ask is asked of the approval server `server` (started by the CLI through
// --mcp-config), never --dangerously-skip-permissions. Skip is skip_permission_flags().
std::vector<std::string> ask_permission_flags(const approval_wire::ServerLaunch& server, RunMode mode = RunMode::Ask);

// How one run uses the CLI's sessions: a new session `id`, or `id` resumed (with `fork`, its
// history continued under a new id, so two programs never append to one transcript). Never `-n`:
// a session's name is a prompt's first line, which the command line would show every local user;
// sessions::name_session names it after the run instead.
struct SessionChoice {
  std::string id;
  bool resume = false;
  bool fork = false;
};
std::vector<std::string> session_flags(const SessionChoice& session);

// The CLI's whole run, for callers that read its output themselves. Errors: a prompt holding a NUL
// character (Invalid, nothing run), a failed start ("Failed to start Claude: …", Io), a failed
// read or wait (Io), and Cancelled through the awaiting coroutine's cancellation slot (the CLI and
// everything it started are ended).
Task<Result<ChildOutcome>> run_claude_process(std::string claude_path, std::string working_dir, std::string prompt,
                                              ClaudeInvocation invocation);

// The answer of a finished plain run: stdout trimmed on exit status 0; otherwise the trimmed stdout,
// else the trimmed stderr, else "Claude exited with code: …", as an error. Output that is not
// UTF-8 is an error too.
Result<std::string> plain_answer(const ChildOutcome& done);

// Success carries the trimmed answer; failure the error text that the answer record carries.
// A prompt holding a NUL character is refused (kind Invalid) without running anything.
// Cancellable through the awaiting coroutine's cancellation slot: the CLI and everything it
// started are ended, and the result is an error of kind Cancelled.
Task<Result<std::string>> run_claude(std::string claude_path, std::string working_dir, std::string prompt);

}  // namespace farwick
