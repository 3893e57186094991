// The CLI double behaves as the real CLI was seen to: sessions by id and per working folder, the
// error texts and statuses, stream-json (read here with CliStreamReader), prompt bytes kept, and
// the knobs tests rely on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/cli/stream_reader.hpp"
#include "support/child.hpp"
#include "support/sandbox.hpp"

// Starts the CLI double as a real process and checks its exit status, its output and the log it
// writes. run_double passes stdin, stdout and stderr through files in the sandbox, the fixture's
// call adds the log path to the environment, and log_lines reads that log back as JSON. Runs
// within a test share one sandbox, so sessions and log lines add up and the order of calls
// matters. The signal test uses testing::Child instead, because it has to stop the double in the
// middle of a run.
extern char** environ;

namespace farwick {
namespace {

using nlohmann::json;
using testing::Sandbox;

// The macro must be a string literal, as it is joined to the path when compiling. The script is
// started directly by this path, so it has to be executable.
const std::string kDouble = FARWICK_SOURCE_DIR "/tests/support/claude_double.py";

struct DoubleRun {
  // The initial -1 does not read as a normal exit, so a double that could not be started reports
  // exit_code() -1, as one ended by a signal does.
  int status = -1;  // wait status
  std::string out, err;
  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Runs the double to its end with `input` as stdin; fails the test (and kills it) after a minute.
DoubleRun run_double(const Sandbox& box, const std::vector<std::string>& args, const std::filesystem::path& cwd,
               const std::string& input = "", const std::map<std::string, std::string>& env = {}) {
  const auto io = box.root() / "io";
  std::filesystem::create_directories(io);
  // Files instead of pipes: neither side can block on a full buffer, however long the prompt or
  // the answer is.
  box.write(io / "in", input);
  // Collected in a map so that a test's variable replaces an inherited one of the same name
  // instead of standing beside it.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Split at the first equals sign, because the value may hold more of them: A=b=c is A with the
    // value b=c.
    vars[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  }
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, since growing the vector could move its
  // strings. It and argv_text must live until the spawn below.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{kDouble};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // These actions run in the child in the order they are added: the files are opened before the
  // change of folder, so their paths are still read from the parent's folder.
  posix_spawn_file_actions_addopen(&fa, 0, (io / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  // posix_spawn returns the error number itself. With no attributes given, the child stays in the
  // caller's process group, which PromptBytesArriveWhole checks through the logged pgid.
  const int rc = ::posix_spawn(&pid, kDouble.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  DoubleRun run;
  if (rc != 0) {
    ADD_FAILURE() << "could not start the double: " << rc;
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // waitpid gives 0 while the double still runs, so the loop polls and can keep to the deadline,
  // which a blocking wait could not.
  while (::waitpid(pid, &run.status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // After the kill a blocking wait reaps the process and stores the signal in status, so
      // exit_code() gives -1 for this run.
      ADD_FAILURE() << "the double did not finish";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &run.status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.out = box.read(io / "out").value_or("");
  run.err = box.read(io / "err").value_or("");
  return run;
}

std::vector<json> log_lines(const Sandbox& box) {
  std::vector<json> out;
  // A log that does not exist yet reads as no lines. A line that is not JSON makes parse throw,
  // which fails the test.
  std::istringstream in(box.read(box.root() / "double.log").value_or(""));
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

class ClaudeDouble : public ::testing::Test {
 protected:
  // Must stay the first member: the paths and the environment below are initialised from it, in
  // order of declaration.
  Sandbox box;
  std::filesystem::path work = box.root() / "work";
  std::filesystem::path elsewhere = box.root() / "elsewhere";
  std::map<std::string, std::string> env{{"CLAUDE_DOUBLE_LOG", (box.root() / "double.log").string()}};

  void SetUp() override {
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(elsewhere);
  }
  DoubleRun call(const std::vector<std::string>& args, const std::string& input = "",
          std::map<std::string, std::string> extra = {}, const std::filesystem::path* cwd = nullptr) {
    // insert leaves keys that are already there untouched, so a value given by the test wins over
    // the fixture's own.
    extra.insert(env.begin(), env.end());
    return run_double(box, args, cwd ? *cwd : work, input, extra);
  }
};

// A well-formed UUID, since the double refuses a session id of any other form.
const std::string kId = "3f0e7a52-1b2c-4d3e-8f40-5a6b7c8d9e0f";

TEST_F(ClaudeDouble, SessionsByIdAndFolder) {
  struct Step {
    std::vector<std::string> args;
    bool in_elsewhere;
    int exit_code;
    std::string out, err;
  };
  const std::string unknown = "11111111-2222-4333-8444-555555555555";
  // The rows depend on each other: the first creates the session, and the count of earlier prompts
  // then goes 0, 1, 2. The resume in the other folder has to come before the row that creates the
  // same id there, or it would find a session.
  const Step steps[] = {
      {{"-p", "--session-id", kId, "--", "one"}, false, 0, "Answer to: one (earlier prompts in this session: 0)\n", ""},
      {{"-p", "--resume", kId, "--", "two"}, false, 0, "Answer to: two (earlier prompts in this session: 1)\n", ""},
      {{"-p", "--resume", kId, "--", "three"}, false, 0, "Answer to: three (earlier prompts in this session: 2)\n", ""},
      {{"-p", "--session-id", kId, "--", "again"}, false, 1, "", "Error: Session ID " + kId + " is already in use.\n"},
      {{"-p", "--resume", unknown, "--", "x"}, false, 1, "", "No conversation found with session ID: " + unknown + "\n"},
      // Sessions belong to the folder they were made in.
      {{"-p", "--resume", kId, "--", "x"}, true, 1, "", "No conversation found with session ID: " + kId + "\n"},
      {{"-p", "--session-id", kId, "--", "there"}, true, 0, "Answer to: there (earlier prompts in this session: 0)\n", ""},
      // No id: a new session each time.
      {{"-p", "--", "fresh"}, false, 0, "Answer to: fresh (earlier prompts in this session: 0)\n", ""},
  };
  for (const auto& s : steps) {
    const DoubleRun r = call(s.args, "", {}, s.in_elsewhere ? &elsewhere : nullptr);
    EXPECT_EQ(r.exit_code(), s.exit_code) << s.args[2];
    EXPECT_EQ(r.out, s.out) << s.args[2];
    EXPECT_EQ(r.err, s.err) << s.args[2];
  }
  const auto logged = log_lines(box);
  // Refused runs are logged too, one line for each step, so index 5 is the first run in the other
  // folder.
  ASSERT_EQ(logged.size(), std::size(steps));
  EXPECT_EQ(logged[0]["cwd"], work.string());
  EXPECT_EQ(logged[5]["cwd"], elsewhere.string());
  EXPECT_EQ(logged[0]["session_id"], kId);
  EXPECT_EQ(logged[0]["argv"], json({"-p", "--session-id", kId, "--", "one"}));
}

TEST_F(ClaudeDouble, PromptBytesArriveWhole) {
  // Anything after "--" is the prompt, options included; bytes that are not UTF-8 survive.
  const std::string odd = "--resume x \xff\xfe \"q\" \n second line";
  DoubleRun r = call({"-p", "--", odd});
  EXPECT_EQ(r.exit_code(), 0);
  EXPECT_EQ(r.out, "Answer to: " + odd + " (earlier prompts in this session: 0)\n");
  // Without a prompt argument, stdin is the prompt, to its last byte.
  const std::string long_prompt = std::string(300000, 'p') + "\xc3\n";
  // Longer than the 128 KiB Linux allows for a single argument, so such a prompt has to come
  // through stdin. It ends in a lone UTF-8 lead byte and a newline, which would expose both
  // mending and trimming.
  r = call({"-p", "--dangerously-skip-permissions"}, long_prompt);
  EXPECT_EQ(r.exit_code(), 0);
  EXPECT_EQ(r.out, "Answer to: " + long_prompt + " (earlier prompts in this session: 0)\n");
  const auto logged = log_lines(box);
  ASSERT_EQ(logged.size(), 2u);
  auto hex = [](const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    // The unsigned type matters: as a signed char 0xfe would be negative and index outside the
    // digits; here it gives "fe". The log uses hex because a JSON string cannot carry such bytes
    // as they are.
    for (unsigned char c : s) h += {d[c >> 4], d[c & 15]};
    return h;
  };
  EXPECT_EQ(logged[0]["prompt_hex"], hex(odd));
  EXPECT_EQ(logged[0]["prompt_source"], "argument");
  EXPECT_EQ(logged[1]["prompt_hex"], hex(long_prompt));
  EXPECT_EQ(logged[1]["prompt_source"], "stdin");
  EXPECT_TRUE(logged[1]["pid"].is_number());
  EXPECT_EQ(logged[1]["pgid"].get<pid_t>(), ::getpgrp());  // spawned in our group
}

TEST_F(ClaudeDouble, StreamJsonReadByTheReader) {
  EXPECT_EQ(call({"-p", "--output-format", "stream-json", "--", "x"}).err,
            "Error: When using --print, --output-format=stream-json requires --verbose\n");

  // Creates the session, so that the resumed run below has one earlier prompt to report.
  DoubleRun r = call({"-p", "--verbose", "--output-format", "stream-json", "--session-id", kId, "--", "first"});
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  r = call({"-p", "--output-format=stream-json", "--verbose", "--resume", kId, "--", "next"}, "",
          {{"CLAUDE_DOUBLE_STEPS", "4"}});
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  CliStreamReader reader;
  ASSERT_TRUE(reader.feed(r.out).ok());
  ASSERT_TRUE(reader.finish().ok());
  // Empty plain output means the reader took every line as an event and none as stray text.
  EXPECT_EQ(reader.plain_output(), "");
  EXPECT_EQ(reader.session_id(), kId);
  // Only the latest step is kept, while text() gathers all the text of the run, its parts
  // separated by blank lines.
  EXPECT_EQ(reader.step(), "Editing src/app.ts");  // Bash first, then Edit
  EXPECT_EQ(reader.text(), "Step 1. \n\nStep 3. \n\nAnswer to: next (earlier prompts in this session: 1)");
  ASSERT_TRUE(reader.result());
  EXPECT_FALSE(reader.result()->is_error);
  EXPECT_EQ(reader.result()->text, "Answer to: next (earlier prompts in this session: 1)");
  EXPECT_EQ(reader.result()->session_id, kId);
  // Each line is one JSON object; the first is init, the last the result.
  std::istringstream lines(r.out);
  std::vector<json> events;
  for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["subtype"], "init");
  EXPECT_EQ(events.front()["cwd"], work.string());
  EXPECT_EQ(events.back()["type"], "result");

  // A scripted answer and the not-logged-in failure, both forms.
  r = call({"-p", "--", "q"}, "", {{"CLAUDE_DOUBLE_RESULT", "scripted ✓"}});
  // The scripted result replaces the whole answer, the count of earlier prompts included.
  EXPECT_EQ(r.out, "scripted ✓\n");
  r = call({"-p", "--", "q"}, "", {{"CLAUDE_DOUBLE_FAIL", "not-logged-in"}});
  EXPECT_EQ(r.exit_code(), 1);
  EXPECT_EQ(r.out, "Not logged in · Please run /login\n");
  r = call({"-p", "--verbose", "--output-format", "stream-json", "--", "q"}, "", {{"CLAUDE_DOUBLE_FAIL", "not-logged-in"}});
  EXPECT_EQ(r.exit_code(), 1);
  CliStreamReader failed;
  ASSERT_TRUE(failed.feed(r.out).ok());
  ASSERT_TRUE(failed.result());
  // In the stream form the failure arrives as a result event marked as an error and without the
  // newline of the plain form; the exit status is 1 in both.
  EXPECT_TRUE(failed.result()->is_error);
  EXPECT_EQ(failed.result()->text, "Not logged in · Please run /login");
}

TEST_F(ClaudeDouble, EndedBySigtermUnlessToldToIgnoreIt) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    int ended_by;
  };
  const Case cases[] = {
      {"default", {}, SIGTERM},
      {"ignoring", {{"CLAUDE_DOUBLE_IGNORE_TERM", "1"}}, SIGKILL},
  };
  for (const auto& c : cases) {
    testing::ChildOptions o;
    o.argv = {kDouble, "-p", "--verbose", "--output-format", "stream-json", "--", "wait"};
    o.cwd = work.string();
    o.env = c.env;
    // Far longer than the 30 seconds allowed for the init line, so the double is still running
    // when it is stopped and cannot end by itself.
    o.env["CLAUDE_DOUBLE_SLEEP_S"] = "120";
    o.env["CLAUDE_DOUBLE_LOG"] = (box.root() / "double.log").string();
    o.capture_stdout = true;
    testing::Child child(o);
    // The init line comes before the sleep, after the signal disposition is set.
    ASSERT_TRUE(child.read_line_until([](const std::string& l) { return l.find("\"init\"") != std::string::npos; },
                                      std::chrono::seconds(30)))
        << c.name;
    // The double gets one second to end on SIGTERM. The row that ignores it must be ended by
    // SIGKILL instead, which shows that the knob works.
    auto status = child.stop(std::chrono::seconds(1));
    ASSERT_TRUE(status) << c.name;
    EXPECT_TRUE(WIFSIGNALED(*status)) << c.name;
    EXPECT_EQ(WTERMSIG(*status), c.ended_by) << c.name;
  }
}

TEST_F(ClaudeDouble, GrandchildIsInTheGroupAndEndedWithTheRun) {
  DoubleRun r = call({"-p", "--", "x"}, "", {{"CLAUDE_DOUBLE_GRANDCHILD", "1"}});
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  const auto logged = log_lines(box);
  ASSERT_EQ(logged.size(), 1u);
  ASSERT_TRUE(logged[0]["grandchild_pid"].is_number());
  const pid_t grandchild = logged[0]["grandchild_pid"].get<pid_t>();
  // A killed process that nobody has reaped still has this file, so its absence shows that the
  // grandchild was reaped as well as ended. run_double waits only for the double itself, so this
  // had to happen before the double exited.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(grandchild) + "/stat"));
}

TEST_F(ClaudeDouble, OtherRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err_starts;
  };
  // In the last row stdin holds only blanks and no prompt argument is given, which counts as no
  // input at all.
  const Case cases[] = {
      {{"-p", "--session-id", "not-a-uuid", "--", "x"}, "", "Error: Invalid session ID"},
      {{"-p", "--session-id", kId, "--resume", kId, "--", "x"}, "", "Error: --session-id"},
      {{"-p", "--no-such-option", "--", "x"}, "", "error: unknown option '--no-such-option'"},
      {{"-p"}, " \n", "Error: Input must be provided"},
  };
  for (const auto& c : cases) {
    const DoubleRun r = call(c.args, c.input);
    EXPECT_EQ(r.exit_code(), 1) << c.args[1];
    // rfind from position 0 can match only at the start, so this is a prefix test and the rest of
    // the message may vary.
    EXPECT_EQ(r.err.rfind(c.err_starts, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(call({"--version"}).out, "2.1.328 (Claude Code)\n");
}

}  // namespace
}  // namespace farwick
