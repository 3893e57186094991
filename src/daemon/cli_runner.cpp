#include "daemon/cli_runner.hpp"

#include <unistd.h>

#include "build_settings.hpp"
#include "daemon/child_process.hpp"
#include "platform/text.hpp"

extern char** environ;

namespace farwick {

std::map<std::string, std::string> claude_environment(char** environ_block) {
  std::map<std::string, std::string> env;
  for (char** e = environ_block; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  std::string home = build::fallback_home;
  if (auto it = env.find("HOME"); it != env.end() && is_valid_utf8(it->second)) home = it->second;
  env.erase("CLAUDECODE");
  env["PATH"] = home + "/.local/bin:" + home + "/.cargo/bin:" + home +
                "/.local/node/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  env["HOME"] = home;
  env["TERM"] = "xterm-256color";
  return env;
}

Task<Result<std::string>> run_claude(std::string claude_path, std::string working_dir, std::string prompt) {
  ChildSpec launch{std::move(claude_path), {"-p", "--dangerously-skip-permissions", std::move(prompt)},
                 std::move(working_dir), claude_environment(environ)};
  auto ran = co_await run_child(std::move(launch));
  if (auto* e = std::get_if<ChildError>(&ran)) {
    co_return Error{e->at_start ? "Failed to start Claude: " + e->text : e->text};
  }
  auto& done = std::get<ChildOutcome>(ran);
  // Output that is not UTF-8 text counts as a failure to read it.
  if (!is_valid_utf8(done.out) || !is_valid_utf8(done.err)) co_return Error{"stream did not contain valid UTF-8"};
  const std::string out(trim_unicode_space(done.out));
  if (done.exit_code == 0) co_return out;
  if (!out.empty()) co_return Error{out};
  const std::string err(trim_unicode_space(done.err));
  if (!err.empty()) co_return Error{err};
  co_return Error{"Claude exited with code: " +
                  (done.exit_code ? "Some(" + std::to_string(*done.exit_code) + ")" : std::string("None"))};
}

}  // namespace farwick
