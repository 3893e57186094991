/*
 * Carries a command from the argument list to its exit code. run_remote parses, dispatch gathers
 * the input that needs no network (standard input, attachments, pairing code, settings), and
 * run_signed_in signs in, loads the device key and calls the verb's coroutine. Help, logout and
 * login end in dispatch and never reach run_signed_in.
 */
#include "remote/remote_app.hpp"

#include <signal.h>

#include <iostream>
#include <iterator>
#include <optional>  // runtime.hpp uses it without including it

#include "platform/runtime.hpp"
#include "remote/demo_env_file.hpp"
#include "remote/device_key.hpp"
#include "remote/exit_codes.hpp"
#include "remote/remote_args.hpp"
#include "remote/remote_commands.hpp"
#include "remote/send_attachments.hpp"
#include "remote/terminal_prompt.hpp"
#include "state/paths.hpp"

namespace farwick::remote {
namespace {

// Takes its arguments by value, so the coroutine frame owns them across every suspension.
Task<int> run_signed_in(RemoteSettings settings, RemoteArgs args, std::vector<AttachmentUpload> attachments) {
  auto who = co_await sign_in_for_command(settings);
  if (!who) {
    std::cerr << "farwick-remote: " << who.error() << "\n";
    co_return kAuthRefused;
  }
  // The key is looked up under the uid just signed in, so this has to follow the sign-in and come
  // before `settings` and `who` are moved into `db`.
  DeviceKey key = load_device_key(settings.folder, who.value().uid);
  // Only a warning: the command goes on, which also lets `pair` run.
  if (!key.unusable.empty()) {
    // Never a silent fall back to plain texts: send refuses until the device is paired again.
    std::cerr << "farwick-remote: this device's end-to-end key cannot be used (" << key.unusable
              << "); pair it again with `farwick-remote pair`\n";
  }
  RemoteBranch db(co_await asio::this_coro::executor, std::move(settings), std::move(who.value()), std::move(key));
  switch (args.verb) {
    case Verb::Conversations:
      co_return co_await run_conversations(db);
    case Verb::Send:
    {
      SendRequest request{args.conversation, args.prompt, args.timeout, args.project, args.mode, args.computer,
                          args.model, args.effort, std::move(attachments)};
      co_return co_await run_send(db, std::move(request));
    }
    case Verb::Heartbeat:
      co_return co_await run_heartbeat(db);
    case Verb::Cancel:
      // parse_remote_args refuses cancel without a key, so the optional holds one here; the same
      // goes for changes below.
      co_return co_await run_cancel(db, *args.conversation);
    case Verb::Approvals:
      co_return co_await run_approvals(db);
    case Verb::Pair:
      co_return co_await run_pair(db, std::move(args.code));
    case Verb::NotifyTest:
      co_return co_await run_notify_test(db);
    case Verb::Sessions:
      co_return co_await run_sessions(db, args.computer, args.project);
    case Verb::Open:
      co_return co_await run_open(db, args.session, args.computer, args.project);
    case Verb::Changes:
      co_return co_await run_changes(db, *args.conversation, args.file);
    case Verb::Approve:
    case Verb::Deny:
      co_return co_await run_decide(db, args.request, args.verb == Verb::Approve, args.message, args.then);
    case Verb::Answer:
      co_return co_await run_answer(db, args.request, args.labels, args.other);
    // The verbs left over are those dispatch has already dealt with.
    default:
      co_return kUsage;
  }
}

int dispatch(RemoteArgs args) {
  if (args.verb == Verb::Help) {
    std::cout << remote_usage();
    return kOk;
  }
  // Only a prompt that is exactly "-" means standard input; `send - x` sends the text "- x".
  if (args.verb == Verb::Send && args.prompt == "-") {
    args.prompt.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  // Read and checked before anything is written or anyone signs in.
  std::vector<AttachmentUpload> attachments;
  if (!args.attach.empty()) {
    auto loaded = load_attachments(args.attach);
    if (!loaded) {
      std::cerr << "farwick-remote: " << loaded.error() << "\n";
      return kUsage;
    }
    attachments = std::move(*loaded);
  }
  // Both branches overwrite args.code, so the "-" the parser may have left there is not used as a
  // code. On a terminal `pair -` asks as well.
  if (args.verb == Verb::Pair) {
    if (stdin_is_terminal()) {
      auto typed = ask_line("Pairing code (not shown as you type): ", false);
      if (!typed) {
        std::cerr << "farwick-remote: no pairing code given\n";
        return kUsage;
      }
      args.code = std::move(*typed);
    } else {
      args.code.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
  }
  // Checked after standard input was read, so an empty pipe is refused like an empty argument.
  if (args.verb == Verb::Send && args.prompt.find_first_not_of(" \t\r\n") == std::string::npos) {
    std::cerr << "farwick-remote: the prompt is empty\n";  // the relay passes empty prompts over
    return kUsage;
  }
  // Has to run before the settings are resolved, since the file's variables are meant to win over
  // the environment.
  if (auto demo = apply_demo_env()) {
    std::cerr << "farwick-remote: using the local demo's settings (" << path_text(*demo) << ")\n";
  }
  auto settings = resolve_remote_settings(args.api_key, args.db_url);
  if (!settings) {
    std::cerr << "farwick-remote: " << settings.error() << "\n";
    return kUsage;
  }
  if (args.verb == Verb::Logout) return run_logout(settings.value());
  if (args.verb == Verb::Login) {
    return run_blocking<int>([&]() { return run_login(settings.value()); });
  }
  // The lambda moves the attachments out, so it can be called only once; what it captures by
  // reference lives in this frame until run_blocking returns.
  return run_blocking<int>([&]() { return run_signed_in(settings.value(), args, std::move(attachments)); });
}

}  // namespace

int run_remote(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Skips the program name; with argc 0 both ends of the range are argv and the list is empty.
  auto args = parse_remote_args(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (!args) {
    std::cerr << "farwick-remote: " << args.error() << "\n\n" << remote_usage();
    return kUsage;
  }
  try {
    return dispatch(std::move(args.value()));
  } catch (const std::exception& e) {
    std::cerr << "farwick-remote: internal error: " << e.what() << "\n";
    // A value outside ExitCode, so an internal error cannot be mistaken for a named outcome.
    return 70;
  }
}

}  // namespace farwick::remote
