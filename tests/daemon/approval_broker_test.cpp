// Approvals end to end: the CLI double starts `farwick approval-server` through the generated
// --mcp-config and asks it about each tool use; the server reaches the broker over its socket; the
// test plays the person who decides, and reads what the CLI was told.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "daemon/approvals/broker.hpp"
#include "daemon/cli/runner.hpp"
#include "platform/runtime.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the CLI double as a real child process and follows each of its tool questions through the
// approval server to the broker and back. A test opens a run, starts the CLI with that run's
// server launch, reads the request, decides, reads the settlement, and last takes the CLI's answer
// text. Other tests take something away (the time, the CLI, the broker, the run, the right user)
// and check that the tool is then denied or its request withdrawn. Each test has a broker, socket
// and runtime of its own.
const std::string kDouble = FARWICK_SOURCE_DIR "/tests/support/claude_double.py";

// Sets an environment variable the CLI double reads, for one test.
class ScopedEnv {
 public:
  // The child sees the value through the environment it inherits, so the object must be made
  // before `start_cli` and live until the child has started. The last argument replaces a value
  // that is already set.
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
};

// Reads one JSON value per line. No text gives an empty list, and a final newline adds no entry:
// for "{}\n" `start` becomes 3, the size, and the loop ends. A blank line in between would make
// the parser throw.
std::vector<json> json_lines(const std::optional<std::string>& text) {
  std::vector<json> out;
  if (!text) return out;
  std::size_t start = 0;
  while (start < text->size()) {
    const std::size_t end = text->find('\n', start);
    // On a last line without a newline `end` is npos; the length is then larger than what is left,
    // and substr stops at the end of the text.
    out.push_back(json::parse(text->substr(start, end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

using CliOutcome = std::optional<Result<ChildOutcome>>;  // co_spawn needs a value it can make empty

// The task is taken by value, so the coroutine's frame owns it until the run is over.
Task<CliOutcome> outcome_of(Task<Result<ChildOutcome>> run) { co_return co_await std::move(run); }

class Approvals : public ::testing::Test {
 protected:
  // The broker must be started before a run can be opened. A fatal failure here makes gtest skip
  // the test's body.
  void SetUp() override { ASSERT_TRUE(broker.start().ok()); }

  // The double in ask mode for `run`, asking about each `use-tool` line of `prompt`.
  std::future<CliOutcome> start_cli(const approval_wire::ServerLaunch& server, const std::string& prompt,
                                              const std::string& program = kDouble,
                                              asio::cancellation_slot slot = {}) {
    ClaudeInvocation invocation;
    // The flags carry the launch data of one run, which is how the CLI's questions reach that run
    // and no other.
    invocation.permissions = ask_permission_flags(server);
    // The process is driven on a strand so that a test can post a cancellation to the same strand.
    // With the default slot nothing can cancel it.
    return asio::co_spawn(cli_strand,
                          outcome_of(run_claude_process(program, work.string(), prompt, std::move(invocation))),
                          asio::bind_cancellation_slot(slot, asio::use_future));
  }

  // The CLI's whole run; its answer text.
  std::string finish(std::future<CliOutcome>& cli) {
    // The wait is bounded so that a stuck CLI fails the test instead of hanging it. `get()` below
    // empties the future, so each CLI can be finished once.
    if (cli.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the CLI did not finish";
      return {};
    }
    auto done = *cli.get();
    if (!done.ok()) {
      ADD_FAILURE() << done.error();
      return {};
    }
    EXPECT_EQ(done->exit_code, 0) << done->err;
    return done->out;
  }

  // Two cases give nullopt: no update within 60 seconds, and a run that is closed with nothing
  // left to read. Tests that expect the end of a run rely on the second.
  std::optional<ApprovalUpdate> next(ApprovalRun& run) {
    auto got = testing::run_task<std::optional<ApprovalUpdate>>([&] { return run.next(); }, 60s);
    return got ? *got : std::nullopt;
  }

  // The next update, which must be a new request for `tool`.
  std::shared_ptr<const ApprovalRequest> asked(ApprovalRun& run, const std::string& tool) {
    auto update = next(run);
    if (!update || update->settled) {
      ADD_FAILURE() << "expected a new request for " << tool;
      // An empty request instead of null lets the caller go on reading its fields, so the test
      // reports the failure and does not crash.
      return std::make_shared<ApprovalRequest>();
    }
    EXPECT_EQ(update->request->tool, tool);
    return update->request;
  }

  // The next update, which must settle `request` as `outcome` with `message`.
  void settled(ApprovalRun& run, const ApprovalRequest& request, ApprovalOutcome outcome, std::string message = {}) {
    auto update = next(run);
    // ASSERT leaves only this helper, not the test that called it; it is needed here because the
    // lines below read through the optional.
    ASSERT_TRUE(update && update->settled) << "expected " << request.id << " settled";
    EXPECT_EQ(update->request->id, request.id);
    EXPECT_EQ(static_cast<int>(update->settled->outcome), static_cast<int>(outcome));
    EXPECT_EQ(update->settled->message, message);
  }

  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse, so the broker goes before the runtime it works on, and the folder with its socket
  // goes last.
  testing::Sandbox box;
  std::filesystem::path work = box.root();
  Runtime runtime{2};
  asio::strand<Executor> cli_strand = asio::make_strand(runtime.executor());
  std::filesystem::path socket = box.root() / "approvals.sock";
  ApprovalBroker broker{runtime.executor(), {socket, FARWICK_BINARY}};
};

TEST_F(Approvals, AllowedToolRunsAfterTheHandshake) {
  const auto mcp_log = box.root() / "mcp.log";
  const auto runs_log = box.root() / "runs.log";
  ScopedEnv log_mcp("CLAUDE_DOUBLE_MCP_LOG", mcp_log.string());
  ScopedEnv log_runs("CLAUDE_DOUBLE_LOG", runs_log.string());
  auto run = broker.open_run().value();
  // The first prompt line is ordinary text; only the `use-tool` line makes the double ask.
  auto cli = start_cli(run.server(), "Clean up\nuse-tool Bash {\"command\": \"rm -rf build\"}");

  auto request = asked(run, "Bash");
  // `details` is what a person reads, for Bash the bare command, while `input` keeps the tool's
  // whole JSON.
  EXPECT_EQ(request->details, "rm -rf build");
  EXPECT_EQ(request->input, json({{"command", "rm -rf build"}}));
  // `tool_use_id` comes from the CLI; `id` is the one that `decide` takes.
  EXPECT_EQ(request->tool_use_id, "toolu_double_use_0");
  EXPECT_EQ(request->id.size(), 32u);
  EXPECT_TRUE(run.decide(request->id, {true, ""}));
  settled(run, *request, ApprovalOutcome::Allowed);
  EXPECT_NE(finish(cli).find("\nBash: ran"), std::string::npos);

  // Ask mode, never skip mode; the server named by the generated config.
  const auto runs = json_lines(box.read(runs_log));
  ASSERT_EQ(runs.size(), 1u);
  const auto argv = runs[0]["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--dangerously-skip-permissions"), 0);
  // The prompt tool's name joins the server's name and the tool's with double underscores, so it
  // must agree with the generated config and with the name "approve" that the server lists below.
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 5),
            (std::vector<std::string>{"-p", "--permission-mode", "default", "--permission-prompt-tool",
                                      "mcp__farwick__approve"}));

  // The handshake as the CLI makes it, every line a protocol message (the double checks that).
  const auto mcp = json_lines(box.read(mcp_log));
  // The log holds questions and answers in turn, so these indexes stand for the order of the
  // handshake: an unknown method and its error (-32601, method not found), the initialize answer
  // at 3, the tool list at 6 and the decision at 8. The last index is why nine lines are needed.
  ASSERT_GE(mcp.size(), 9u);
  EXPECT_EQ(mcp[0]["message"]["method"], "server/discover");
  EXPECT_EQ(mcp[1]["message"]["error"]["code"], -32601);
  EXPECT_EQ(mcp[3]["message"]["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(mcp[6]["message"]["result"]["tools"][0]["name"], "approve");
  // The decision is JSON inside a text field and so is parsed a second time. An allowed call also
  // gets its input back, here unchanged.
  EXPECT_EQ(json::parse(mcp[8]["message"]["result"]["content"][0]["text"].get<std::string>()),
            json({{"behavior", "allow"}, {"updatedInput", {{"command", "rm -rf build"}}}}));
}

TEST_F(Approvals, DeniedToolDoesNotRunAndTheModelIsToldWhy) {
  struct Case {
    ApprovalDecision decision;
    std::string told;
  };
  // A reason given by the person reaches the model word for word; a denial without one carries the
  // standard text instead.
  const Case cases[] = {{{false, "Not on the main branch."}, "Not on the main branch."},
                        {{false, ""}, std::string(kApprovalDenied)}};
  for (const auto& c : cases) {
    auto run = broker.open_run().value();
    auto cli = start_cli(run.server(), "use-tool Write {\"file_path\": \"/etc/hosts\", \"content\": \"x\"}");
    auto request = asked(run, "Write");
    // For Write the details are the path, a newline and the content.
    EXPECT_EQ(request->details, "/etc/hosts\nx");
    EXPECT_TRUE(run.decide(request->id, c.decision));
    settled(run, *request, ApprovalOutcome::Denied, c.told);
    EXPECT_NE(finish(cli).find("\nWrite: denied: " + c.told), std::string::npos) << c.told;
  }
}

TEST_F(Approvals, NoDecisionInTimeIsADenial) {
  // One second replaces the default wait, and the test never decides in time, so the limit alone
  // has to settle the request.
  auto run = broker.open_run(1s).value();
  auto cli = start_cli(run.server(), "use-tool Bash {\"command\": \"make\"}");
  auto request = asked(run, "Bash");
  settled(run, *request, ApprovalOutcome::TimedOut, std::string(kApprovalTimedOut));
  EXPECT_NE(finish(cli).find("\nBash: denied: No answer from the remote client in time."), std::string::npos);
  EXPECT_FALSE(run.decide(request->id, {true, ""}));  // too late
}

TEST_F(Approvals, CancelDeniesEveryOpenRequestAtOnce) {
  // Without this the double would ask about the second tool only after the first was answered, and
  // the second `asked` would wait in vain.
  ScopedEnv parallel("CLAUDE_DOUBLE_PARALLEL_TOOLS", "1");
  auto run = broker.open_run().value();
  auto cli = start_cli(run.server(), "use-tool Bash {\"command\": \"a\"}\nuse-tool Bash {\"command\": \"b\"}");
  auto first = asked(run, "Bash");
  auto second = asked(run, "Bash");
  run.cancel_all();
  const std::string told(kApprovalCancelled);
  // Both settlements must look alike, and their ids are not compared, so the order in which they
  // come does not matter.
  for (int i = 0; i < 2; ++i) {
    auto update = next(run);
    ASSERT_TRUE(update && update->settled);
    EXPECT_EQ(update->settled->outcome, ApprovalOutcome::Cancelled);
    EXPECT_EQ(update->settled->message, told);
  }
  EXPECT_FALSE(next(run).has_value());  // closed, nothing more to read
  const std::string answer = finish(cli);
  EXPECT_NE(answer.find("\nBash: denied: " + told + "\nBash: denied: " + told), std::string::npos) << answer;
  EXPECT_FALSE(run.decide(first->id, {true, ""}));

  // A call that comes after the cancel is denied without being asked.
  auto late = start_cli(run.server(), "use-tool Bash {\"command\": \"c\"}");
  EXPECT_NE(finish(late).find("\nBash: denied: " + told), std::string::npos);
}

TEST_F(Approvals, EndingTheCliWhileItWaitsWithdrawsItsRequest) {
  auto run = broker.open_run().value();
  asio::cancellation_signal cancel;
  auto cli = start_cli(run.server(), "use-tool Bash {\"command\": \"sleep 1\"}", kDouble, cancel.slot());
  auto request = asked(run, "Bash");
  // Signal and slot are not thread-safe, so the signal is sent on the strand that runs the CLI's
  // coroutine. The wait below keeps the captured signal alive until it has done its work.
  asio::post(cli_strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(cli.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(cli.get()->kind(), ErrorKind::Cancelled);
  // The server went with the CLI's process group: no one is left to answer.
  settled(run, *request, ApprovalOutcome::Withdrawn);
  EXPECT_FALSE(run.decide(request->id, {true, ""}));
}

TEST_F(Approvals, StoppingTheBrokerDeniesWhatIsOpen) {
  auto run = broker.open_run().value();
  auto cli = start_cli(run.server(), "use-tool Bash {\"command\": \"make install\"}");
  auto request = asked(run, "Bash");
  // The run outlives the stop: the settlement made by it can still be read, and only after that
  // does the run report its end.
  testing::run_void_task([&] { return broker.stop(); });
  const std::string told(kApprovalStopped);
  settled(run, *request, ApprovalOutcome::Stopped, told);
  EXPECT_FALSE(next(run).has_value());
  EXPECT_NE(finish(cli).find("\nBash: denied: " + told), std::string::npos);

  // The socket is gone: a server of this run finds no relay and denies by itself.
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(broker.open_run().ok());
  auto after = start_cli(run.server(), "use-tool Bash {\"command\": \"make\"}");
  EXPECT_NE(finish(after).find("\nBash: denied: The Farwick relay that started this run is not running"),
            std::string::npos);
}

TEST_F(Approvals, TwoRequestsInOneRunAreAnsweredEachOnItsOwn) {
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "asked together" : "asked in turn");
    std::optional<ScopedEnv> together;
    // The optional sets the variable in the parallel round only, and its destructor removes it
    // when the round ends.
    if (parallel) together.emplace("CLAUDE_DOUBLE_PARALLEL_TOOLS", "1");
    auto run = broker.open_run().value();
    auto cli = start_cli(run.server(),
                         "use-tool Bash {\"command\": \"ls\"}\n"
                         "use-tool WebFetch {\"url\": \"https://example.com/\"}");
    auto bash = asked(run, "Bash");
    if (parallel) {
      // Both wait at once; the second is answered first.
      auto fetch = asked(run, "WebFetch");
      EXPECT_EQ(fetch->details, "https://example.com/");
      // Deciding the later request first shows that a decision finds its request by id, not by the
      // order of arrival.
      EXPECT_TRUE(run.decide(fetch->id, {false, "No network."}));
      settled(run, *fetch, ApprovalOutcome::Denied, "No network.");
      EXPECT_TRUE(run.decide(bash->id, {true, ""}));
      settled(run, *bash, ApprovalOutcome::Allowed);
    } else {
      EXPECT_TRUE(run.decide(bash->id, {true, ""}));
      settled(run, *bash, ApprovalOutcome::Allowed);
      auto fetch = asked(run, "WebFetch");  // asked only once the first was answered
      EXPECT_TRUE(run.decide(fetch->id, {false, "No network."}));
      settled(run, *fetch, ApprovalOutcome::Denied, "No network.");
    }
    // The answer lists the tools in the order of the prompt in both rounds, even when WebFetch was
    // decided first.
    EXPECT_NE(finish(cli).find("\nBash: ran\nWebFetch: denied: No network."), std::string::npos);
  }
}

TEST_F(Approvals, ASecondDecisionIsIgnoredAndLogged) {
  auto run = broker.open_run().value();
  auto cli = start_cli(run.server(), "use-tool Bash {\"command\": \"git push\"}");
  auto request = asked(run, "Bash");
  // Capturing starts before the decisions, because a refused one leaves its reason only in the
  // log; `decide` itself returns just false.
  testing::StdoutCapture log;
  EXPECT_TRUE(run.decide(request->id, {true, ""}));
  EXPECT_FALSE(run.decide(request->id, {false, "changed my mind"}));
  EXPECT_FALSE(run.decide("no-such-request", {true, ""}));
  settled(run, *request, ApprovalOutcome::Allowed);
  EXPECT_NE(finish(cli).find("\nBash: ran"), std::string::npos);
  const std::string text = log.text();
  EXPECT_NE(text.find("[approvals] A decision for the settled request " + request->id), std::string::npos) << text;
  EXPECT_NE(text.find("[approvals] A decision for an unknown request no-such-request"), std::string::npos) << text;
}

TEST_F(Approvals, ACallForARunThatEndedIsDenied) {
  approval_wire::ServerLaunch server;
  {
    auto run = broker.open_run().value();
    // The launch data is copied out and the run ends at the brace, so the CLI starts with the data
    // of a run the broker no longer has.
    server = run.server();
  }
  auto cli = start_cli(server, "use-tool Bash {\"command\": \"ls\"}");
  EXPECT_NE(finish(cli).find("\nBash: denied: The relay on this computer runs no such prompt"), std::string::npos);
}

// The socket is made owner-only; and should another user reach it anyway, the broker refuses
// the connection by the peer's credentials, and the server denies.
TEST_F(Approvals, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the CLI as another user";
  std::string tmpl = (std::filesystem::temp_directory_path() / "farwick-peer-XXXXXX").string();
  const std::filesystem::path open_dir = ::mkdtemp(tmpl.data());
  // Declared before the broker, so the folder is removed after the broker is gone, also when an
  // ASSERT leaves the test early.
  struct Remove {
    std::filesystem::path p;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } remove{open_dir};
  // mkdtemp makes the folder for its owner alone; user 65534 must be able to enter it, and to
  // write in the two folders below.
  std::filesystem::permissions(open_dir, std::filesystem::perms(0755));
  for (const char* sub : {"home", "work"}) {
    std::filesystem::create_directory(open_dir / sub);
    std::filesystem::permissions(open_dir / sub, std::filesystem::perms(0777));
  }
  ApprovalBroker open_broker{runtime.executor(), {open_dir / "a.sock", FARWICK_BINARY}};
  ASSERT_TRUE(open_broker.start().ok());
  struct stat st {};
  ASSERT_EQ(::stat((open_dir / "a.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::chmod((open_dir / "a.sock").c_str(), 0666);  // past the file mode: only the peer check is left

  const auto as_nobody = open_dir / "claude-as-nobody";
  // The script drops user, group and extra groups before it starts the double, so the approval
  // server the double starts also connects as user 65534. HOME points to a folder that user can
  // write to.
  box.write(as_nobody,
            "#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=" + (open_dir / "home").string() +
                " /usr/bin/python3 " + kDouble + " \"$@\"\n",
            0755);
  // `start_cli` takes its working folder from this member, so it must be changed before the call.
  work = open_dir / "work";
  auto run = open_broker.open_run().value();
  testing::StdoutCapture log;
  auto cli = start_cli(run.server(), "use-tool Bash {\"command\": \"cat ~/.ssh/id_ed25519\"}", as_nobody.string());
  // The broker closes the connection without a reply, and the server turns that into a denial.
  EXPECT_NE(finish(cli).find("\nBash: denied: The Farwick relay ended the request without an answer"),
            std::string::npos);
  EXPECT_NE(log.text().find("[approvals] Refused a connection from user id 65534"), std::string::npos) << log.text();
  // Cancelling closes the run, so `next` comes back empty at once instead of waiting for a request
  // that never comes.
  run.cancel_all();
  EXPECT_FALSE(next(run).has_value());  // nothing was ever asked
  testing::run_void_task([&] { return open_broker.stop(); });  // its socket gone before the folder goes
}

}  // namespace
}  // namespace farwick
