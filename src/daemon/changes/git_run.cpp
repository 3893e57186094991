#include "daemon/changes/git_run.hpp"

#include <variant>

#include "daemon/cli/child_process.hpp"
#include "daemon/cli/runner.hpp"

extern char** environ;

namespace farwick::changes_git {
namespace {

std::string first_line(std::string_view text) {
  const auto end = text.find('\n');
  return std::string(text.substr(0, end == std::string_view::npos ? text.size() : end));
}

}  // namespace

std::map<std::string, std::string> relay_git_environment() { return claude_environment(environ); }

Task<Result<GitOutput>> run_program(std::string folder, std::string program, std::vector<std::string> args,
                                    std::map<std::string, std::string> env) {
  // No pager, no prompt for credentials, no locks that a git of the person's own could trip on.
  env["GIT_PAGER"] = "cat";
  env["GIT_TERMINAL_PROMPT"] = "0";
  env["GIT_OPTIONAL_LOCKS"] = "0";
  env.erase("GIT_DIR");
  env.erase("GIT_WORK_TREE");
  ChildSpec launch;
  launch.program = std::move(program);
  launch.args = std::move(args);
  launch.working_dir = std::move(folder);
  launch.env = std::move(env);
  auto ran = co_await run_child(std::move(launch));
  if (auto* failed = std::get_if<ChildError>(&ran)) {
    if (failed->kind == ChildErrorKind::Cancelled) co_return Error{"cancelled", ErrorKind::Cancelled};
    std::string text("git: ");
    co_return Error{text.append(failed->text), ErrorKind::Io};
  }
  auto& done = std::get<ChildOutcome>(ran);
  if (!done.exit_code) co_return Error{"git was ended by a signal", ErrorKind::Failed};
  co_return GitOutput{*done.exit_code, std::move(done.out), std::move(done.err)};
}

Task<Result<GitOutput>> run(std::string folder, std::vector<std::string> args, std::map<std::string, std::string> env) {
  return run_program(std::move(folder), "git", std::move(args), std::move(env));
}

Task<Result<std::string>> output_of(std::string folder, std::vector<std::string> args,
                                    std::map<std::string, std::string> env) {
  std::string command("git");
  if (!args.empty()) command.append(" ").append(args.front());
  auto ran = co_await run(std::move(folder), std::move(args), std::move(env));
  if (!ran) co_return ran.failure();
  if (ran->exit_code != 0) {
    std::string text = command;
    text.append(" failed (exit status ").append(std::to_string(ran->exit_code)).append(")");
    if (const auto said = first_line(ran->err); !said.empty()) text.append(": ").append(said);
    co_return Error{std::move(text), ErrorKind::Failed};
  }
  co_return std::move(ran->out);
}

}  // namespace farwick::changes_git
