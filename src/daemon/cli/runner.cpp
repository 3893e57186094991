/*
 * Runs the claude CLI for one prompt and turns the way it ended into a result. run_claude_process
 * refuses a prompt holding NUL, lets claude_launch build the arguments, environment and standard
 * input, and maps run_child's errors to texts and kinds. A nonzero exit code still counts as
 * success there; run_claude adds that judgement by handing the outcome to plain_answer. The flag
 * functions only build argument lists, in the form that ClaudeInvocation's fields take.
 */
#include "daemon/cli/runner.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "build_settings.hpp"
#include "crypto/base64url.hpp"
#include "daemon/cli/child_process.hpp"
#include "platform/text.hpp"

extern char** environ;

namespace farwick {

std::map<std::string, std::string> claude_environment(char** environ_block) {
  std::map<std::string, std::string> env;
  for (char** e = environ_block; e && *e; ++e) {
    std::string_view entry(*e);
    // Splits at the first '=', so "A=b=c" gives the value "b=c"; an entry without '=' or without a
    // name is skipped.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // emplace does not overwrite, so of two entries with the same name the first counts.
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  std::string home = build::fallback_home;
  // A HOME that is not valid UTF-8 is treated like a missing one, and the fallback also replaces
  // it in the child's environment below.
  if (auto it = env.find("HOME"); it != env.end() && is_valid_utf8(it->second)) home = it->second;
  env.erase("CLAUDECODE");
  // Replaces the inherited PATH entirely. This is also the PATH along which run_child looks up a
  // program given without a '/'.
  env["PATH"] = home + "/.local/bin:" + home + "/.cargo/bin:" + home +
                "/.local/node/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  env["HOME"] = home;
  env["TERM"] = "xterm-256color";
  return env;
}

namespace {

// A run whose output is stream-json gets its prompt the same way, as one user message: the form
// that can carry pictures beside the text.
bool output_is_stream_json(const std::vector<std::string>& flags) {
  // Accepts both spellings, one argument with '=' or two in a row; a trailing "--output-format"
  // without a value does not match.
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i] == "--output-format=stream-json") return true;
    if (flags[i] == "--output-format" && i + 1 < flags.size() && flags[i + 1] == "stream-json") return true;
  }
  return false;
}

// Built outside the coroutine (docs/coding-rules.md, g++ 12).
ChildSpec claude_launch(std::string claude_path, std::string working_dir, std::string prompt,
                        ClaudeInvocation invocation) {
  // environ is read at each launch, so a run gets the environment as it is at that moment.
  ChildSpec launch{std::move(claude_path), {"-p"}, std::move(working_dir), claude_environment(environ),
                   std::nullopt, std::move(invocation.on_output)};
  for (auto& flag : invocation.permissions) launch.args.push_back(std::move(flag));
  // Must be worked out before the next loop, which moves the strings out of invocation.flags.
  const bool as_message = output_is_stream_json(invocation.flags);
  for (auto& flag : invocation.flags) launch.args.push_back(std::move(flag));
  for (auto& dir : invocation.add_dirs) {
    launch.args.push_back("--add-dir");
    launch.args.push_back(std::move(dir));
  }
  // Never on the command line, which every local user can read (/proc/<pid>/cmdline): the prompt
  // goes to standard input, which the CLI reads to its end when no prompt argument is given.
  if (as_message) {
    launch.args.insert(launch.args.end(), {"--input-format", "stream-json"});
    // Pictures travel only in this form; the plain text branch does not use them.
    launch.input = claude_user_message_line(prompt, invocation.pictures);
  } else {
    launch.input = std::move(prompt);
  }
  return launch;
}

}  // namespace

// The text block comes first, then the pictures in the order given. JSON escapes line breaks
// inside the text, so the newline added at the end is the only one and the message stays a single
// line.
std::string claude_user_message_line(std::string_view text, const std::vector<PictureBlock>& pictures) {
  nlohmann::json content = nlohmann::json::array({{{"type", "text"}, {"text", text}}});
  for (const auto& picture : pictures) {
    nlohmann::json source = {{"type", "base64"}, {"media_type", picture.media_type}, {"data", base64_encode(picture.bytes)}};
    content.push_back({{"type", "image"}, {"source", std::move(source)}});
  }
  const nlohmann::json message = {{"type", "user"}, {"message", {{"role", "user"}, {"content", std::move(content)}}}};
  // Prompts come from JSON texts, so they are UTF-8; anything else would show as U+FFFD.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// fork counts only together with resume: id "x" with both set gives --resume x --fork-session,
// while a new session ignores fork.
std::vector<std::string> session_flags(const SessionChoice& session) {
  std::vector<std::string> flags{session.resume ? "--resume" : "--session-id", session.id};
  if (session.resume && session.fork) flags.push_back("--fork-session");
  return flags;
}

std::vector<std::string> skip_permission_flags() { return {"--dangerously-skip-permissions"}; }

std::vector<std::string> ask_permission_flags(const approval_wire::ServerLaunch& server, RunMode mode) {
  // Skip mode returns here, so the server is not used and no MCP config is passed.
  if (mode == RunMode::Skip) return skip_permission_flags();
  const std::string name(approval_wire::kServerName);
  const nlohmann::json config = {
      {"mcpServers", {{name, {{"command", server.program}, {"args", server.args}}}}}};
  // The tool is addressed as mcp__SERVER__TOOL, and SERVER must equal the key under mcpServers in
  // the config. Both come from `name`; if they differed, the CLI would not find its permission
  // tool.
  return {"--permission-mode",
          cli_permission_mode(mode),
          "--permission-prompt-tool",
          "mcp__" + name + "__" + std::string(approval_wire::kToolName),
          "--mcp-config",
          config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

Task<Result<ChildOutcome>> run_claude_process(std::string claude_path, std::string working_dir, std::string prompt,
                                              ClaudeInvocation invocation) {
  // Checked while the prompt is still whole, before it is moved into the launch, and for both
  // input forms.
  if (prompt.find('\0') != std::string::npos) {
    co_return Error{"The prompt contains a NUL character, which cannot be passed to Claude; nothing was run.",
                    ErrorKind::Invalid};
  }
  ChildSpec launch = claude_launch(std::move(claude_path), std::move(working_dir), std::move(prompt),
                                   std::move(invocation));
  auto ran = co_await run_child(std::move(launch));
  if (auto* e = std::get_if<ChildError>(&ran)) {
    // Each kind returns, so past this block `ran` holds a ChildOutcome and std::get cannot throw.
    switch (e->kind) {
      case ChildErrorKind::Start:
        co_return Error{"Failed to start Claude: " + e->text, ErrorKind::Io};
      case ChildErrorKind::Run:
        co_return Error{e->text, ErrorKind::Io};
      case ChildErrorKind::Cancelled:
        co_return Error{"The Claude run was cancelled.", ErrorKind::Cancelled};
    }
  }
  co_return std::move(std::get<ChildOutcome>(ran));
}

Result<std::string> plain_answer(const ChildOutcome& done) {
  // Output that is not UTF-8 text counts as a failure to read it.
  if (!is_valid_utf8(done.out) || !is_valid_utf8(done.err)) {
    return Error{"stream did not contain valid UTF-8", ErrorKind::Invalid};
  }
  const std::string out(trim_unicode_space(done.out));
  // An empty exit_code (ended by a signal) does not compare equal to 0, so such a run is a failure
  // even if it wrote output. On success an empty answer is returned as it is.
  if (done.exit_code == 0) return out;
  if (!out.empty()) return Error{out};
  const std::string err(trim_unicode_space(done.err));
  if (!err.empty()) return Error{err};
  // Reached when both streams are blank: exit code 2 reads "Some(2)", an end by signal "None".
  return Error{"Claude exited with code: " +
               (done.exit_code ? "Some(" + std::to_string(*done.exit_code) + ")" : std::string("None"))};
}

Task<Result<std::string>> run_claude(std::string claude_path, std::string working_dir, std::string prompt) {
  // A named object, not a temporary in the co_await: g++ 12 destroys such a temporary twice.
  ClaudeInvocation plain;
  auto ran = co_await run_claude_process(std::move(claude_path), std::move(working_dir), std::move(prompt),
                                         std::move(plain));
  // Only runs that gave no outcome stop here, such as a failed start or a cancellation; they keep
  // their error kind, so a caller can tell a cancelled run from a failed one.
  if (!ran) co_return ran.failure();
  co_return plain_answer(ran.value());
}

}  // namespace farwick
