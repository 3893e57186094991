// run_prompt with the CLI double (tests/support/claude_double.py) and the database stand-in:
// sessions per conversation, the answer from the stream's result line, progress writes, cancel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <future>
#include <set>
#include <sstream>

#include "daemon/prompts/answer_texts.hpp"
#include "daemon/prompts/answer.hpp"
#include "daemon/prompts/run.hpp"
#include "daemon/sessions/cli_session_store.hpp"
#include "daemon/sessions/desk_session.hpp"
#include "daemon/sessions/session_title.hpp"
#include "daemon/sessions/transcript_summary.hpp"
#include "daemon/sessions/terminal_use.hpp"
#include "state/conversation_sessions.hpp"
#include "support/child.hpp"
#include "support/local_services.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using nlohmann::json;
using namespace std::chrono_literals;

// Orphans below this process come to it, so the killed members of a group can be reaped and the
// group really disappears (init may never reap them on this machine).
class OrphanAdopter {
 public:
  // The flag belongs to the whole process, so it holds for children started by any thread of the
  // test. The destructor clears it again, which ties the adoption of orphans to the life of one
  // fixture.
  OrphanAdopter() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~OrphanAdopter() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  // Tells whether a process group has no members left, and is meant to be polled. An exited
  // process that nobody has waited for still counts as a member, so the loop first reaps whatever
  // has exited; without it the probe below would keep finding a killed group.
  static bool group_gone(pid_t pgid) {
    // Starts zeroed, and is zeroed again after each reaped child, because with WNOHANG waitid also
    // returns 0 when there are children but none has exited. A si_pid of 0 is then the only sign
    // that nothing was reaped, and it ends the loop.
    siginfo_t info{};
    while (::waitid(P_PGID, static_cast<id_t>(pgid), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) info = {};
    // Signal 0 delivers nothing and only checks that the group exists. ESRCH is required, since a
    // failure such as EPERM would mean that there are still processes in it.
    return ::kill(-pgid, 0) != 0 && errno == ESRCH;
  }
};

// The environment variables that steer the double, inherited by the processes the tests start.
// SetUp and TearDown clear exactly this list, so a new knob has to be added here or its value
// leaks into the tests that run afterwards.
const char* const kKnobs[] = {"CLAUDE_DOUBLE_LOG",    "CLAUDE_DOUBLE_STEPS",      "CLAUDE_DOUBLE_STEP_MS",
                              "CLAUDE_DOUBLE_RESULT", "CLAUDE_DOUBLE_FAIL",       "CLAUDE_DOUBLE_SLEEP_S",
                              "CLAUDE_DOUBLE_GRANDCHILD", "CLAUDE_DOUBLE_IGNORE_TERM", "CLAUDE_DOUBLE_RESULT_BYTES",
                              "CLAUDE_DOUBLE_DELTAS", "CLAUDE_DOUBLE_DELTA_MS", "CLAUDE_DOUBLE_TRANSCRIPT",
                              "CLAUDE_DOUBLE_HISTORY_LINES"};

// Every write under the prompt's progress: the chunks (PUT), the older fields beside them (PATCH).
struct ProgressWrites {
  std::vector<json> chunks, patches;
  std::string joined;       // the chunks' texts in the order of their numbers
  // Counts a chunk that was sent twice as two bodies, although `joined` holds its text once: this
  // is the traffic, not the content.
  std::size_t bytes = 0;    // all bodies
};

class PromptRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db = std::make_unique<DbStandin>(); }
  static void TearDownTestSuite() { db.reset(); }

  void SetUp() override {
    // The knobs are cleared before the log's path is set, because CLAUDE_DOUBLE_LOG is itself in
    // the list. The other way round the double would have no log and `runs` would stay empty.
    db->reset();
    for (const char* k : kKnobs) ::unsetenv(k);
    ::setenv("CLAUDE_DOUBLE_LOG", log_file().c_str(), 1);
    std::filesystem::create_directories(workdir());
    settings.sessions_folder = box.settings();
  }
  void TearDown() override {
    // Repeated here because a failed ASSERT leaves a test at once, before any unsetenv further
    // down in it.
    for (const char* k : kKnobs) ::unsetenv(k);
  }

  std::filesystem::path log_file() const { return box.root() / "double.log"; }
  std::filesystem::path workdir() const { return box.root() / "work"; }
  std::filesystem::path double_sessions() const { return box.home() / ".claude-double" / "sessions"; }
  // The REST address of a message, or of one field below it when `field` is given: `node("conv",
  // "m1", "progress")` ends in `/conv/messages/m1/progress.json` followed by the token as a query.
  std::string node(const std::string& conversation, const std::string& message, const std::string& field = "") {
    std::string p = db->url() + "/sessions/" + uid + "/" + conversation + "/messages/" + message;
    return p + (field.empty() ? "" : "/" + field) + ".json?auth=" + token;
  }

  // A claimed prompt in the database, as the relay leaves it before the run.
  PendingPrompt prompt(const std::string& conversation, const std::string& text) {
    // Message ids count up within a test, m1, m2 and so on. Some tests also advance `count` to
    // name conversations or scripts, so the numbers may have gaps but do not repeat.
    const std::string message = "m" + std::to_string(++count);
    auto r = http_request("PUT", node(conversation, message),
                          json{{"role", "user"}, {"status", "processing"}, {"text", text}}.dump());
    // An EXPECT, since ASSERT needs a function that returns void and this one returns the prompt.
    EXPECT_EQ(r.status, 200) << r.body;
    return {conversation, message, text};
  }

  // A conversation bound to a desk session as a remote client opens one: the plain `session` for
  // older readers, and the session among the settings every prompt of it carries (`bound`).
  void put_session(const std::string& conversation, const std::string& id) {
    put_plain_session(conversation, id);
    bound_sessions[conversation] = id;
  }
  // Only the plain field, as anyone who can write the database could set it.
  void put_plain_session(const std::string& conversation, const std::string& id) {
    auto r = http_request("PUT", db->url() + "/sessions/" + uid + "/" + conversation + "/session.json?auth=" + token,
                          json(id).dump());
    // Being in a helper, a failed ASSERT returns from the helper only; the test that called it
    // goes on, already marked as failed.
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Conversation to session id. `run` looks here to decide whether a prompt carries bound settings
  // at all; a conversation without an entry runs with `settings` as they are.
  std::map<std::string, std::string> bound_sessions;
  // Conversation to project id, read by `run` only for a conversation that also has a bound
  // session. For the others the project reaches run_prompt through the database field alone.
  std::map<std::string, std::string> bound_projects;

  // A session made at the desk in the working folder by the CLI (double) writing real transcripts.
  std::string desk_session(const std::string& name) {
    // The name goes into a shell command between single quotes, so it must not contain one. The
    // command changes into the working folder first, because the folder decides where the
    // transcript is stored. After the run the log is emptied, so that `runs` counts only what
    // run_prompt starts.
    const std::string cmd = "cd '" + workdir().string() + "' && python3 '" +
                            (source_dir() / "tests/support/claude_double.py").string() + "' -p -n '" + name +
                            "' --output-format json -- 'work done at the desk'";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
      // pclose gives the wait status, which is 0 only when the double exited normally with code 0.
      EXPECT_EQ(::pclose(f), 0);
    }
    ::truncate(log_file().c_str(), 0);
    return json::parse(out, nullptr, false).value("session_id", "");
  }
  std::filesystem::path transcript(const std::string& id) const {
    // The store keeps one folder per working folder, with a name derived from its path. This
    // therefore finds only sessions that ran in `workdir()`, not those of a project's folder.
    return box.home() / ".claude" / "projects" / sessions::store_folder_name(workdir().string()) / (id + ".jsonl");
  }

  // The conversation's `project`, as a remote client writes it beside `computer`.
  void put_project(const std::string& conversation, const std::string& id) {
    auto r = http_request("PUT", db->url() + "/sessions/" + uid + "/" + conversation + "/project.json?auth=" + token,
                          json(id).dump());
    ASSERT_EQ(r.status, 200) << r.body;
    bound_projects[conversation] = id;
  }

  // Answers one prompt and blocks until it is done. Each call builds its own AppState and client,
  // so what carries over from one prompt to the next is the ledger, the sessions folder in the
  // sandbox and the database. An empty `cli` means the double; tests with a script of their own
  // pass its path.
  PromptAnswer run(const PendingPrompt& p, std::string cli = "") {
    if (cli.empty()) cli = (source_dir() / "tests/support/claude_double.py").string();
    AppState state(AppConfig{workdir().string(), cli, "fake-api-key", db->url()});
    auto answer = run_task<PromptAnswer>([&]() -> Task<PromptAnswer> {
      HttpClient client(co_await asio::this_coro::executor);
      Cycle c{state, AppConfig{workdir().string(), cli, "fake-api-key", db->url()}, uid, token, "computer-1", "host"};
      PromptRunSettings these = settings;
      // The bound settings are built per call from what `put_session` noted, on a copy, so one
      // conversation's session does not reach the next one's run.
      if (auto bound = bound_sessions.find(p.conversation); bound != bound_sessions.end()) {
        PromptSettings chosen;
        chosen.role = "user";
        chosen.computer = "computer-1";
        chosen.mode = "skip";
        // The subscript adds an empty entry for a conversation that has no project, so the setting
        // is then an empty string.
        chosen.project = bound_projects[p.conversation];
        chosen.session = bound->second;
        these.bound = chosen;
      }
      auto a = co_await run_prompt(client, c, ledger, p, these);
      co_return a;
    }, 90s);
    // A run that yields no value becomes an error answer with a text of its own, so a hang shows
    // up as a failed comparison in the test and not as a crash on an empty optional.
    return answer.value_or(PromptAnswer{"(did not finish)", true});
  }

  // Sorts the recorded requests for one prompt's progress into chunks and patches. Requests for
  // other paths are skipped and add nothing to `bytes`, so the answer, the status and other
  // prompts do not count. Clear the requests before a run when only that run's writes matter.
  ProgressWrites progress_writes(const PendingPrompt& p) {
    ProgressWrites w;
    const std::string base = "/sessions/" + uid + "/" + p.conversation + "/messages/" + p.message + "/progress";
    // Keyed by path, so a chunk sent again replaces its earlier text. The map orders paths as
    // strings, hence `joined` is right only while the chunk keys sort as text in the order of
    // their numbers; unpadded, 10 would come before 9.
    std::map<std::string, std::string> by_key;
    for (auto& r : db->requests()) {
      const std::string path = r["path"];
      if (r["method"] == "PATCH" && path == base + ".json") {
        w.patches.push_back(r);
      } else if (r["method"] == "PUT" && path.rfind(base + "/chunks/", 0) == 0) {
        w.chunks.push_back(r);
        by_key[path] = json::parse(r["body"].get<std::string>()).get<std::string>();  // a retry replaces
      } else {
        continue;
      }
      w.bytes += r["body"].get<std::string>().size();
    }
    for (const auto& [key, text] : by_key) w.joined += text;
    return w;
  }

  // One JSON object for each start of the double, in the order they were logged. A log that was
  // not written yet gives an empty list, which is what the tests for answers without a run check.
  std::vector<json> runs() {
    std::vector<json> out;
    std::ifstream in(log_file());
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // The argument after `name`, or nothing when it is absent. The search ends at `--`, since what
  // follows is the prompt: for the prompt "--version" the text must not be taken for an option. It
  // suits options with a value only; switches such as --fork-session are looked up with std::find.
  static std::optional<std::string> flag(const json& run, const std::string& name) {
    const auto& argv = run["argv"];
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == "--") break;
      if (argv[i] == name) return argv[i + 1].get<std::string>();
    }
    return std::nullopt;
  }

  static inline std::unique_ptr<DbStandin> db;
  Sandbox box;
  OrphanAdopter adopter;
  PromptRunSettings settings;
  // Shared by the runs of one test, so a cancel requested before or during a run is found by it.
  PromptLedger ledger;  // the relay service's, in the program
  std::string uid = "user-1";
  // Made for the same user as `uid`, which is part of the database paths; change the two together.
  std::string token = make_emulator_id_token("user-1");
  int count = 0;
};

// Two prompts in one conversation share a session, and another conversation gets its own. The
// count in the double's answers shows it from the CLI's side (0, then 1, then 0 for the other
// one), the arguments from the program's side.
TEST_F(PromptRun, ConversationsKeepTheirSessions) {
  // A prompt that looks like an option is still the prompt.
  auto a1 = run(prompt("conv-a", "--version"));
  auto a2 = run(prompt("conv-a", "and then?"));
  auto b1 = run(prompt("conv-b", "- other"));
  EXPECT_EQ(a1.text, "Answer to: --version (earlier prompts in this session: 0)");
  EXPECT_EQ(a2.text, "Answer to: and then? (earlier prompts in this session: 1)");
  EXPECT_EQ(b1.text, "Answer to: - other (earlier prompts in this session: 0)");
  EXPECT_FALSE(a1.error || a2.error || b1.error);
  EXPECT_EQ(a1.cost_usd, 0.0123);
  EXPECT_TRUE(a1.duration_ms.has_value());

  auto r = runs();
  ASSERT_EQ(r.size(), 3u);
  for (const auto& run : r) {
    EXPECT_EQ(flag(run, "--output-format"), "stream-json");
    EXPECT_NE(std::find(run["argv"].begin(), run["argv"].end(), "--verbose"), run["argv"].end());
  }
  // The id is chosen before the CLI starts and handed over with --session-id, so the next prompt
  // can name it with --resume without reading it from the output. A run carries one of the two
  // options, not both.
  const auto first = flag(r[0], "--session-id");
  ASSERT_TRUE(first && is_session_uuid(*first));
  EXPECT_EQ(flag(r[0], "--resume"), std::nullopt);
  EXPECT_EQ(flag(r[1], "--resume"), first);
  EXPECT_EQ(flag(r[1], "--session-id"), std::nullopt);
  const auto other = flag(r[2], "--session-id");
  ASSERT_TRUE(other);
  EXPECT_NE(other, first);
  EXPECT_EQ(r[0]["prompt"], "--version");
  EXPECT_EQ(r[2]["prompt"], "- other");
}

// Three conversations against two desk sessions: one with only the plain field, one bound to a
// session nobody has open, one bound to a session open in a terminal. Each desk session starts
// with one prompt of its own, which is why the first answer from the phone already counts one
// earlier prompt and the second counts two.
TEST_F(PromptRun, ADeskSessionIsContinuedOrForkedWhenInUse) {
  ::setenv("CLAUDE_DOUBLE_TRANSCRIPT", "1", 1);
  const std::string quiet = desk_session("Quiet work");
  const std::string busy = desk_session("Busy work");
  ASSERT_TRUE(is_session_uuid(quiet) && is_session_uuid(busy));

  // Not in use: the conversation resumes the desk's very session, in its folder, and stays on it.
  // The plain field alone binds nothing: a rewrite in the database never points a run elsewhere.
  put_plain_session("conv-plain", quiet);
  // `put_plain_session` left no entry in `bound_sessions`, so this run gets no bound settings and
  // has to start a new session although the database names one.
  auto own = run(prompt("conv-plain", "not continued"));
  EXPECT_FALSE(own.error) << own.text;
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_NE(flag(runs()[0], "--session-id"), std::nullopt) << "a session of its own";
  EXPECT_EQ(flag(runs()[0], "--resume"), std::nullopt);
  ::truncate(log_file().c_str(), 0);

  put_session("conv-quiet", quiet);
  auto first = run(prompt("conv-quiet", "from the phone"));
  EXPECT_EQ(first.text, "Answer to: from the phone (earlier prompts in this session: 1)");
  auto second = run(prompt("conv-quiet", "again"));
  EXPECT_EQ(second.text, "Answer to: again (earlier prompts in this session: 2)");
  auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  for (const auto& run : r) {
    EXPECT_EQ(flag(run, "--resume"), quiet);
    EXPECT_EQ(run["cwd"], workdir().string());
    EXPECT_EQ(std::find(run["argv"].begin(), run["argv"].end(), "--fork-session"), run["argv"].end());
  }
  // The resumed session grows in place: both prompts from the phone are in the desk's own
  // transcript.
  const std::string appended = box.read(transcript(quiet)).value_or("");
  EXPECT_NE(appended.find("from the phone"), std::string::npos);
  EXPECT_NE(appended.find("again"), std::string::npos);

  // In use in a terminal (a `claude` started by a shell in its folder): the first prompt forks it
  // under the desk title's "(phone)" name, and the conversation follows the fork.
  ::truncate(log_file().c_str(), 0);
  const auto program = box.root() / "bin" / "claude";
  // A script that only sleeps plays the open terminal. It needs the name `claude` and the working
  // folder, and outlasts the runs below with its 300 seconds.
  box.write(program, "#!/usr/bin/env python3\nimport time\ntime.sleep(300)\n", 0755);
  ChildOptions terminal;
  // The `; true` leaves the shell a command to run afterwards, so it stays as the parent of the
  // program and does not replace itself with it.
  terminal.argv = {"/bin/sh", "-c", "'" + program.string() + "' --resume " + busy + " 300; true"};
  terminal.cwd = workdir().string();
  terminal.log_file = (box.root() / "terminal.log").string();
  Child at_the_desk(terminal);
  // The prompt may only be sent once the process is visible in its folder. Started earlier, the
  // run could find the session unused and resume it without a fork.
  ASSERT_TRUE(wait_for([&] {
    auto running = sessions::foreign_cli_processes();
    return running && std::any_of(running->begin(), running->end(),
                                  [&](const auto& p) { return p.cwd == workdir().string(); });
  })) << box.read(box.root() / "terminal.log").value_or("");
  put_session("conv-busy", busy);
  auto forked = run(prompt("conv-busy", "while you type"));
  auto after = run(prompt("conv-busy", "and after"));
  EXPECT_FALSE(forked.error || after.error) << forked.text << after.text;
  r = runs();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(flag(r[0], "--resume"), busy);
  EXPECT_NE(std::find(r[0]["argv"].begin(), r[0]["argv"].end(), "--fork-session"), r[0]["argv"].end());
  // The forking run names only the original session in its arguments, so the copy's id first
  // appears in the --resume of the following run.
  const auto fork_id = flag(r[1], "--resume");
  ASSERT_TRUE(fork_id && *fork_id != busy);
  // Named after the run, not with -n: the fork under "(phone)", the desk's own session as it was.
  for (const auto& run : r) EXPECT_EQ(flag(run, "-n"), std::nullopt) << run["argv"];
  EXPECT_EQ(sessions::summarize_transcript(transcript(*fork_id)).value().custom_title, "Busy work (phone)");
  EXPECT_EQ(sessions::summarize_transcript(transcript(busy)).value().custom_title, "Busy work");
  EXPECT_EQ(std::find(r[1]["argv"].begin(), r[1]["argv"].end(), "--fork-session"), r[1]["argv"].end());
  // Checked both ways: the phone's text is missing from the desk's transcript, and the later
  // prompt is present in the copy.
  EXPECT_EQ(box.read(transcript(busy)).value_or("").find("while you type"), std::string::npos);
  EXPECT_NE(box.read(transcript(*fork_id)).value_or("").find("and after"), std::string::npos);
}

// A conversation's own session opened at the desk (`claude --resume <id>`, as "Continue at the
// computer" says) while the phone goes on: the next prompt continues a copy named "<title> (phone)",
// the conversation follows it, and the desk's file gets nothing from the phone. A `claude` that
// names no session (writing one of its own) forks nothing.
TEST_F(PromptRun, AConversationsSessionOpenedAtTheDeskIsForkedNotShared) {
  ::setenv("CLAUDE_DOUBLE_TRANSCRIPT", "1", 1);
  (void)run(prompt("conv", "Draft the notes"));
  const auto own = flag(runs().back(), "--session-id");
  ASSERT_TRUE(own);
  const auto program = box.root() / "bin" / "claude";
  box.write(program, "#!/usr/bin/env python3\nimport time\ntime.sleep(300)\n", 0755);
  // Opens a sleeping `claude` with the given arguments in the working folder and returns once it
  // can be seen there. The caller holds the returned Child in a block of its own, so one terminal
  // is gone from the test before the next is opened.
  auto at_desk = [&](const std::string& args) {
    ChildOptions terminal;
    terminal.argv = {"/bin/sh", "-c", "'" + program.string() + "' " + args + "; true"};
    terminal.cwd = workdir().string();
    auto child = std::make_unique<Child>(terminal);
    EXPECT_TRUE(wait_for([&] {
      auto running = sessions::foreign_cli_processes();
      return running && std::any_of(running->begin(), running->end(), [&](const auto& p) { return p.cwd == workdir().string(); });
    }));
    return child;
  };
  auto forks = [&](const json& run) {
    return std::find(run["argv"].begin(), run["argv"].end(), "--fork-session") != run["argv"].end();
  };
  {
    // No arguments, so the command line names no session; the run resumes the conversation's
    // session without a fork.
    auto fresh = at_desk("");
    EXPECT_FALSE(run(prompt("conv", "with another claude open")).error);
    EXPECT_EQ(flag(runs().back(), "--resume"), own);
    EXPECT_FALSE(forks(runs().back()));
  }
  std::string fork;
  {
    auto resumed = at_desk("--resume " + *own);
    const auto answer = run(prompt("conv", "while the desk has it"));
    // The two earlier prompts are the draft and the one sent with another claude open: the copy
    // carries the history on.
    EXPECT_EQ(answer.text, "Answer to: while the desk has it (earlier prompts in this session: 2)");
    EXPECT_EQ(flag(runs().back(), "--resume"), own);
    EXPECT_TRUE(forks(runs().back()));
    (void)run(prompt("conv", "still open there"));
    fork = flag(runs().back(), "--resume").value_or("");
    EXPECT_NE(fork, *own) << "the conversation follows the copy";
    EXPECT_FALSE(forks(runs().back())) << "the copy is nobody else's";
  }
  EXPECT_EQ(sessions::summarize_transcript(transcript(fork)).value().custom_title, "Draft the notes (phone)");
  EXPECT_EQ(box.read(transcript(*own)).value_or("").find("while the desk has it"), std::string::npos);
  // Adding the suffix is idempotent, so a fork of a fork does not end in "(phone) (phone)".
  EXPECT_EQ(sessions::phone_fork_name("Draft the notes (phone)"), "Draft the notes (phone)") << "named once";
}

TEST_F(PromptRun, ASessionTheComputerDoesNotHaveIsAnsweredWithoutARun) {
  ::setenv("CLAUDE_DOUBLE_TRANSCRIPT", "1", 1);
  std::filesystem::create_directories(box.root() / "repo-a");
  settings.projects = {{"aaaaa", "repo-a", (box.root() / "repo-a").string()}};
  settings.use_projects = true;
  // A well-formed session id with no transcript in this sandbox, so it is the lookup that has to
  // fail and not the check of its form. The project is set because the answer names it, by its
  // name and not its id.
  const std::string gone = "0b7f4c1e-5d2a-4e3b-9c8d-7a6b5c4d3e2f";
  put_project("conv", "aaaaa");
  put_session("conv", gone);
  auto answer = run(prompt("conv", "hello"));
  EXPECT_TRUE(answer.error);
  EXPECT_EQ(answer.text, "This computer has no session '" + gone + "' in project 'repo-a'.");
  EXPECT_TRUE(runs().empty());
}

// The title is the first line of the first prompt; "and its tests" after the line break is left
// out, and the second prompt does not change it.
TEST_F(PromptRun, NewSessionsAreNamedAfterTheirFirstPrompt) {
  ::setenv("CLAUDE_DOUBLE_TRANSCRIPT", "1", 1);
  (void)run(prompt("conv", "Tidy the parser\nand its tests"));
  (void)run(prompt("conv", "then the docs"));
  auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  // The name is the prompt's text: never on the command line, which every local user can read.
  for (const auto& run : r) {
    EXPECT_EQ(flag(run, "-n"), std::nullopt);
    for (const auto& arg : run["argv"]) EXPECT_EQ(arg.get<std::string>().find("Tidy"), std::string::npos) << arg;
  }
  sessions::SessionLister lister;
  auto listed = lister.list(box.home() / ".claude", workdir().string());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].title, "Tidy the parser");
  // One listed session with two prompts: the second run resumed the first one's file.
  EXPECT_EQ(listed[0].prompts, 2u);
  // Named once, by the run that started the session, in the lines -n writes.
  const std::string lines = box.read(listed[0].file).value_or("");
  const std::string named = sessions::session_title_lines(listed[0].id, "Tidy the parser");
  EXPECT_NE(lines.find(named), std::string::npos);
  // The first and the last occurrence being at one place means there is exactly one. The check
  // above is needed with it, since two failed searches would also be equal.
  EXPECT_EQ(lines.find(named), lines.rfind(named));
  EXPECT_EQ(sessions::summarize_transcript(listed[0].file).value().custom_title, "Tidy the parser");
}

// The real CLI from the npm registry (not logged in, as a normal user in a scratch HOME) writes
// the store: a desk session listed under its -n title, a Farwick conversation's session under its
// first prompt's name, a follow-up appended to the same file, and a fork of a session in use.
TEST_F(PromptRun, TheRealCliWritesTheStoreTheRelayReads) {
  const std::filesystem::path real = source_dir() / "tests/cli_real/node_modules/.bin/claude";
  if (!std::filesystem::exists(real)) GTEST_SKIP() << "the real claude CLI is not installed (cd tests/cli_real && npm ci)";
  std::string tmpl = (std::filesystem::temp_directory_path() / "farwick-real-store-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in the buffer it is given, so `tmpl` cannot be
  // const.
  const std::filesystem::path open_dir = ::mkdtemp(tmpl.data());
  // Deletes the folder on every way out of the test, a failed ASSERT included. The overload with
  // an error code is used so that the destructor does not throw when something cannot be removed.
  struct Remove {
    std::filesystem::path p;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } remove{open_dir};
  const auto project = open_dir / "my.proj";
  std::filesystem::create_directories(project);
  // mkdtemp creates the folder for its owner alone, but under root the CLI runs as user 65534 and
  // has to write here. The project folder is opened for the same reason.
  std::filesystem::permissions(open_dir, std::filesystem::perms(0777));
  std::filesystem::permissions(project, std::filesystem::perms(0777));
  const auto config = open_dir / ".claude";
  ::setenv("CLAUDE_CONFIG_DIR", config.c_str(), 1);
  // Only root can and needs to change the user; for a normal user the prefix is empty and the
  // wrapper runs the CLI as that user.
  const std::string become = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  const auto wrapper = box.root() / "claude";
  // Stands between the program and the CLI to give it the scratch HOME and store. `exec` keeps it
  // from adding a process of its own, and the quoted "$@" passes the arguments on unchanged,
  // including a prompt with a line break.
  box.write(wrapper,
            "#!/bin/sh\nexec " + become + "env HOME=" + open_dir.string() + " CLAUDE_CONFIG_DIR=" + config.string() +
                " DISABLE_TELEMETRY=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1 " + real.string() +
                " \"$@\"\n",
            0755);
  // The unprivileged user must be able to enter the sandbox to run the wrapper.
  std::filesystem::permissions(box.root(), std::filesystem::perms(0755));
  const std::string at_desk = "cd '" + project.string() + "' && '" + wrapper.string() + "' -p -n 'Desk title' -- 'typed at the desk' >/dev/null 2>&1";
  // system returns a wait status with the exit code in its second byte, so code 1 arrives as 256
  // and the shift makes it 1 again.
  ASSERT_EQ(std::system(at_desk.c_str()) >> 8, 1);  // not logged in: exit 1, but the transcript is written
  sessions::SessionLister lister;
  auto listed = lister.list(config, project.string());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].title, "Desk title");
  EXPECT_EQ(listed[0].prompts, 1u);
  const std::string desk = listed[0].id;

  settings.projects = {{"ppppp", "my.proj", project.string()}};
  settings.use_projects = true;
  put_project("conv", "ppppp");
  (void)run(prompt("conv", "Plan the release\nin steps"), wrapper.string());
  listed = lister.list(config, project.string());
  ASSERT_EQ(listed.size(), 2u);
  // The test relies on the list starting with the session written last, here and after the fork
  // below.
  EXPECT_EQ(listed[0].title, "Plan the release");
  const std::string own = listed[0].id;
  // Taken before the follow-up: an unchanged id, two listed sessions and a larger file together
  // show that the prompt was appended and not written elsewhere.
  const auto own_size = std::filesystem::file_size(listed[0].file);
  (void)run(prompt("conv", "and the notes"), wrapper.string());
  listed = lister.list(config, project.string());
  ASSERT_EQ(listed.size(), 2u) << "resumed in the same file";
  EXPECT_EQ(listed[0].id, own);
  EXPECT_GT(std::filesystem::file_size(listed[0].file), own_size);
  EXPECT_EQ(listed[0].prompts, 2u);

  // The desk session, in use in a terminal: forked into a new file under its "(phone)" name.
  const auto program = box.root() / "bin" / "claude";
  box.write(program, "#!/usr/bin/env python3\nimport time\ntime.sleep(300)\n", 0755);
  ChildOptions terminal;
  terminal.argv = {"/bin/sh", "-c", "'" + program.string() + "' --resume " + desk + "; true"};
  terminal.cwd = project.string();
  Child at_the_desk(terminal);
  ASSERT_TRUE(wait_for([&] {
    auto running = sessions::foreign_cli_processes();
    return running && std::any_of(running->begin(), running->end(), [&](const auto& p) { return p.cwd == project.string(); });
  }));
  put_project("conv-desk", "ppppp");
  put_session("conv-desk", desk);
  const auto forked = run(prompt("conv-desk", "from the phone"), wrapper.string());
  listed = lister.list(config, project.string());
  ASSERT_EQ(listed.size(), 3u) << forked.text;
  EXPECT_EQ(listed[0].title, "Desk title (phone)");
  EXPECT_NE(listed[0].id, desk);
  EXPECT_EQ(lister.find(config, project.string(), desk)->prompts, 1u) << "the desk's file is left alone";
  const std::string fork = listed[0].id;

  // The names were appended after the runs, not given with -n: the CLI itself finds each session by
  // its name (`--resume "<title>"`) and announces the title it read when it resumes it.
  struct Named {
    std::string title, id;
  };
  // Resumes each session by title with the CLI itself, without going through run_prompt. The init
  // event must give the id the lister found, and the title event the name that was appended.
  for (const Named& n : {Named{"Plan the release", own}, Named{"Desk title (phone)", fork}}) {
    SCOPED_TRACE(n.title);
    const std::string cmd = "cd '" + project.string() + "' && '" + wrapper.string() + "' -p --resume '" + n.title +
                            "' --output-format stream-json --verbose -- 'which one' 2>&1";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, got);
      ::pclose(f);
    }
    std::optional<std::string> announced, resumed;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const json l = json::parse(line, nullptr, false);
      // Standard error is mixed into the output, so lines may not be JSON at all. A failed parse
      // gives a value that is not an object, and the line is skipped before any field is read.
      if (!l.is_object() || l.value("type", "") != "system") continue;
      if (l.value("subtype", "") == "session_title_changed") announced = l.value("title", "");
      if (l.value("subtype", "") == "init") resumed = l.value("session_id", "");
    }
    EXPECT_EQ(resumed, n.id) << out.substr(0, 600);
    EXPECT_EQ(announced, n.title);
  }
  ::unsetenv("CLAUDE_CONFIG_DIR");
}

// With the context off neither session option is passed, both answers count 0 earlier prompts, and
// no conversations.json appears because there is no session to remember.
TEST_F(PromptRun, ContextOffRunsEveryPromptFresh) {
  settings.context = false;
  auto a1 = run(prompt("conv", "one"));
  auto a2 = run(prompt("conv", "two"));
  EXPECT_EQ(a1.text, "Answer to: one (earlier prompts in this session: 0)");
  EXPECT_EQ(a2.text, "Answer to: two (earlier prompts in this session: 0)");
  for (const auto& run : runs()) {
    EXPECT_FALSE(flag(run, "--session-id") || flag(run, "--resume")) << run.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(box.settings() / "conversations.json"));
}

TEST_F(PromptRun, ForgottenSessionRunsOnceMoreAfreshWithANote) {
  (void)run(prompt("conv", "first"));
  std::filesystem::remove_all(double_sessions());  // the CLI's data went away
  auto second = run(prompt("conv", "second"));
  EXPECT_FALSE(second.error);
  EXPECT_EQ(second.text, std::string(kAnsweredAfreshNote) + "\n\nAnswer to: second (earlier prompts in this session: 0)");
  auto r = runs();
  // Two prompts but three starts: the first answer, the resume that was refused, and the new
  // session that answered the second prompt.
  ASSERT_EQ(r.size(), 3u);
  const auto old_id = flag(r[0], "--session-id");
  EXPECT_EQ(flag(r[1], "--resume"), old_id);
  const auto new_id = flag(r[2], "--session-id");
  ASSERT_TRUE(new_id);
  EXPECT_NE(new_id, old_id);
  // The refused run did nothing: the only session the CLI holds is the new one, with one prompt.
  std::vector<std::filesystem::path> files;
  for (auto& e : std::filesystem::recursive_directory_iterator(double_sessions())) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), *new_id + ".json");
  // The new session holds the second prompt only. The conversation's earlier text is not replayed
  // into it, which is what the note in the answer tells the reader.
  EXPECT_EQ(json::parse(*box.read(files[0]))["prompts"], json::array({"second"}));
  // The conversation goes on in the new session.
  EXPECT_EQ(run(prompt("conv", "third")).text, "Answer to: third (earlier prompts in this session: 1)");
  EXPECT_EQ(flag(runs().back(), "--resume"), new_id);
}

// A resumed run is run again only when the CLI refused the session before doing anything.
TEST_F(PromptRun, OnlyAnUntouchedRefusalIsRunAgain) {
  // `runs` is the expected number of CLI starts. `text` is compared as a prefix, since one message
  // ends in an id made up during the test, and is not used for the case that is run again.
  struct Case {
    const char* name;
    std::string body;  // a script; $id is the id it was asked to resume
    int runs;
    std::string text;
    bool error;
  };
  const std::string refuse = "echo \"No conversation found with session ID: $id\" >&2; exit 1";
  // Only the first case may start twice. In the second the CLI had already produced output, so
  // another run could repeat work; in the third the message is about a different id than the one
  // asked for; the fourth is an ordinary failure.
  const Case cases[] = {
      {"refused before anything", refuse, 2, "", false},
      {"worked, then the same words",
       "echo '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"did it\"}]}}'; " + refuse,
       1, "No conversation found with session ID: ", true},
      {"names another session", "echo 'No conversation found with session ID: 00000000-0000-4000-8000-000000000000' >&2; exit 1",
       1, "No conversation found with session ID: 00000000-0000-4000-8000-000000000000", true},
      {"plain failure", "echo 'it broke' >&2; exit 3", 1, "it broke", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conversation = std::string("conv-") + std::to_string(++count);
    // Binds the conversation to a session beforehand, so its first prompt is a resume. Without it
    // the run would come with --session-id and the script would answer "fresh" without reaching
    // the case's body.
    ASSERT_TRUE(ConversationSessions(box.settings()).create(conversation, workdir().string()));
    const auto ran = box.root() / (conversation + ".runs");
    const auto cli = box.root() / (conversation + ".sh");
    // The first run gets the case's body; a run with --session-id answers "fresh".
    box.write(cli,
              "#!/bin/sh\necho x >> '" + ran.string() + "'\nid=\nwhile [ $# -gt 0 ]; do case \"$1\" in "
              "--resume) id=$2;; --session-id) echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,"
              "\"result\":\"fresh\"}'; exit 0;; --) break;; esac; shift; done\n" + c.body + "\n",
              0755);
    auto answer = run(prompt(conversation, "go"), cli.string());
    const std::string lines = box.read(ran).value_or("");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), c.runs);
    if (c.runs == 2) {
      EXPECT_EQ(answer.text, std::string(kAnsweredAfreshNote) + "\n\nfresh");
    } else {
      EXPECT_EQ(answer.text.rfind(c.text, 0), 0u) << answer.text;
    }
    EXPECT_EQ(answer.error, c.error);
  }
}

// No session is bound here, so run_prompt has only the `project` field in the database to go by.
// The prompts of the two projects are interleaved to show that each returns to its own folder and
// session.
TEST_F(PromptRun, EachConversationRunsInItsProjectsFolder) {
  for (const char* f : {"repo-a", "repo-b"}) std::filesystem::create_directories(box.root() / f);
  const std::string a = (box.root() / "repo-a").string(), b = (box.root() / "repo-b").string();
  settings.projects = {{"aaaaa", "repo-a", a}, {"bbbbb", "repo-b", b}};
  settings.use_projects = true;
  put_project("conv-a", "aaaaa");
  put_project("conv-b", "bbbbb");
  auto a1 = run(prompt("conv-a", "first"));
  auto b1 = run(prompt("conv-b", "first"));
  auto a2 = run(prompt("conv-a", "second"));
  // Nothing was put for conv-c, so it falls back to the configured working folder even with
  // projects switched on.
  auto plain = run(prompt("conv-c", "no project named"));  // a client that knows no projects
  EXPECT_EQ(a2.text, "Answer to: second (earlier prompts in this session: 1)");
  EXPECT_FALSE(a1.error || b1.error || a2.error || plain.error) << a1.text << b1.text << plain.text;

  auto r = runs();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0]["cwd"], a);
  EXPECT_EQ(r[1]["cwd"], b);
  EXPECT_EQ(r[2]["cwd"], a);
  EXPECT_EQ(r[3]["cwd"], workdir().string());
  // The session stays with the conversation, in the folder the CLI keeps it in.
  EXPECT_EQ(flag(r[2], "--resume"), flag(r[0], "--session-id"));
  EXPECT_NE(flag(r[1], "--session-id"), flag(r[0], "--session-id"));
}

TEST_F(PromptRun, AProjectThatIsNotThereIsAnsweredWithoutARun) {
  std::filesystem::create_directories(box.root() / "repo-a");
  // The second project is listed but its folder is not created, which separates "not known here"
  // from "known, but its folder is missing". The answer for the unknown id lists both names, the
  // missing folder's too.
  settings.projects = {{"aaaaa", "repo-a", (box.root() / "repo-a").string()},
                       {"ggggg", "gone", (box.root() / "gone").string()}};
  settings.use_projects = true;
  struct Case {
    std::string project;
    std::string answer;
  };
  const Case cases[] = {
      {"zzzzz", "This computer has no project 'zzzzz'. Its projects: repo-a, gone."},
      {"ggggg", "The folder of project 'gone' no longer exists on this computer."},
  };
  for (const auto& c : cases) {
    const std::string conversation = "conv-" + c.project;
    put_project(conversation, c.project);
    auto answer = run(prompt(conversation, "hello"));
    EXPECT_EQ(answer.text, c.answer);
    EXPECT_TRUE(answer.error);
  }
  EXPECT_TRUE(runs().empty());
}

TEST_F(PromptRun, AnswerTextAndStatus) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::string text;
    bool error;
  };
  // The text of a result line is passed on with its outer spaces and line breaks. This differs
  // from the plain output further down, which is trimmed.
  const Case cases[] = {
      {"result kept exactly", {{"CLAUDE_DOUBLE_RESULT", "  **Done.**\n\n```sh\nnpm test\n```\n  "}},
       "  **Done.**\n\n```sh\nnpm test\n```\n  ", false},
      {"is_error result", {{"CLAUDE_DOUBLE_FAIL", "not-logged-in"}}, "Not logged in \u00b7 Please run /login", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& [k, v] : c.env) ::setenv(k, v, 1);
    // The name is built before `prompt` advances `count`, so the cases run in conv-0 and conv-1
    // and neither resumes the other's session.
    auto answer = run(prompt("conv-" + std::to_string(count), "hi"));
    for (auto& [k, v] : c.env) ::unsetenv(k);
    EXPECT_EQ(answer.text, c.text);
    EXPECT_EQ(answer.error, c.error);
  }
  // A CLI that prints no result line is read the way a plain run is.
  struct Plain {
    std::string body;
    std::string text;
    bool error;
  };
  // In order: outer whitespace is trimmed; standard output is preferred to standard error even
  // when the run fails; with no output at all the exit code becomes the text; and a byte that
  // cannot occur in UTF-8 (octal 377) makes an error even though the script exits with 0.
  const Plain plain[] = {
      {"printf '\\n  plain answer \\n'", "plain answer", false},
      {"echo out; echo err >&2; exit 1", "out", true},
      {"exit 3", "Claude exited with code: Some(3)", true},
      {"printf '\\377'", "stream did not contain valid UTF-8", true},
  };
  for (const auto& c : plain) {
    const auto cli = box.root() / ("plain-" + std::to_string(++count));
    box.write(cli, "#!/bin/sh\n" + c.body + "\n", 0755);
    auto answer = run(prompt("plain", "hi"), cli.string());
    EXPECT_EQ(answer.text, c.text) << c.body;
    EXPECT_EQ(answer.error, c.error) << c.body;
  }
}

// Ten steps of 500 ms give about five seconds, enough for several chunks and patches. Text and
// steps travel separately: chunks carry the growing text, patches the current step and the time.
TEST_F(PromptRun, ProgressIsWrittenWhileItWorks) {
  ::setenv("CLAUDE_DOUBLE_STEPS", "10", 1);
  ::setenv("CLAUDE_DOUBLE_STEP_MS", "500", 1);
  const auto p = prompt("conv", "work slowly");
  // Drops the PUT that created the prompt and anything older, so what is recorded from here on
  // belongs to the run.
  db->clear_requests();
  auto answer = run(p);
  EXPECT_EQ(answer.text, "Answer to: work slowly (earlier prompts in this session: 0)");
  EXPECT_FALSE(answer.error);
  const auto ran = runs();
  ASSERT_EQ(ran.size(), 1u);
  const json& argv = ran[0]["argv"];
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--include-partial-messages"), argv.end());

  const ProgressWrites w = progress_writes(p);
  ASSERT_GE(w.chunks.size(), 3u);
  ASSERT_GE(w.patches.size(), 2u);
  EXPECT_EQ(w.joined.rfind("Step 1. \n\nStep 3. \n\nStep 5. \n\nStep 7. \n\nStep 9. ", 0), 0u) << w.joined;
  for (std::size_t i = 1; i < w.chunks.size(); ++i) {
    // Sent at least 250 ms apart; arrival times may differ by a little scheduling noise.
    EXPECT_GE(w.chunks[i]["time_ms"].get<double>() - w.chunks[i - 1]["time_ms"].get<double>(), 200) << i;
  }
  std::set<std::string> steps;
  for (std::size_t i = 0; i < w.patches.size(); ++i) {
    const json body = json::parse(w.patches[i]["body"].get<std::string>());
    // The body holds the placeholder for the database's own clock, not a time from this computer.
    // The read at the end of the test finds a number in its place.
    EXPECT_EQ(body["updated"], json({{".sv", "timestamp"}}));
    EXPECT_FALSE(body.contains("chunks")) << "a patch leaves the chunks alone";
    steps.insert(body.value("step", ""));
    if (i > 0) {
      EXPECT_GE(w.patches[i]["time_ms"].get<double>() - w.patches[i - 1]["time_ms"].get<double>(), 950) << i;
    }
  }
  // Patches are about a second apart while steps change twice as fast, so not every step gets
  // written; one of the two is enough.
  EXPECT_TRUE(steps.count("Running: npm test") || steps.count("Editing src/app.ts"));
  const json stored = http_request("GET", node("conv", p.message, "progress")).json();
  EXPECT_TRUE(stored["updated"].is_number()) << stored.dump();
  EXPECT_TRUE(stored["chunks"].is_object()) << stored.dump();
}

// A long answer written quickly, watched the whole time: the text reaches the database in pieces
// while the CLI writes it, what is written and what the watcher downloads for it stays within
// twice the answer, and once the answer is written the chunks go.
TEST_F(PromptRun, LiveTextStaysNearTheAnswersSize) {
  // With the knobs below this is 102400 bytes in 2000 pieces over 10 seconds, about 51 bytes every
  // 5 ms. One write per piece would far exceed the limit of twice the answer, so the test passes
  // only when pieces are gathered.
  constexpr std::size_t kAnswerBytes = 100 * 1024;
  ::setenv("CLAUDE_DOUBLE_RESULT_BYTES", std::to_string(kAnswerBytes).c_str(), 1);
  ::setenv("CLAUDE_DOUBLE_DELTAS", "2000", 1);
  ::setenv("CLAUDE_DOUBLE_DELTA_MS", "10000", 1);
  const auto p = prompt("conv", "write a lot");
  // The watcher: an event stream of the conversation's messages, as a phone holds one.
  const auto config = box.root() / "watch.curl";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // curl reads it. Through -K the address with its token stays off curl's command line.
  std::ofstream(config) << "url = \"" << db->url() << "/sessions/" << uid << "/conv/messages.json?auth=" << token << "\"\n";
  const auto seen_file = box.root() / "watched.txt";
  ChildOptions watching;
  watching.argv = {"curl", "-sN", "-H", "Accept: text/event-stream", "-K", config.string(), "-o", seen_file.string()};
  Child watcher(watching);
  // The stream has to be open before the run, or the watcher would miss the first events and the
  // download would be measured too small.
  ASSERT_TRUE(wait_until([&] { return !db->open_streams().empty(); }, 20s));
  db->clear_requests();

  auto answer = run(p);
  for (const char* k : {"CLAUDE_DOUBLE_RESULT_BYTES", "CLAUDE_DOUBLE_DELTAS", "CLAUDE_DOUBLE_DELTA_MS"}) ::unsetenv(k);
  ASSERT_FALSE(answer.error) << answer.text;
  ASSERT_EQ(answer.text.size(), kAnswerBytes);

  const ProgressWrites w = progress_writes(p);
  EXPECT_GE(w.chunks.size(), 10u) << "in pieces while it was written";
  EXPECT_EQ(answer.text.rfind(w.joined, 0), 0u) << "the chunks are the answer's start, each byte once";
  EXPECT_GE(w.joined.size(), kAnswerBytes / 2);
  EXPECT_LE(w.bytes, 2 * kAnswerBytes) << "written for the progress";
  // The first piece went out long before the run's end (the double took 10 s to write it all).
  const auto& requests = db->requests();
  ASSERT_FALSE(requests.empty());
  // The first chunk must precede the last request by more than 5 of the 10 seconds, which rules
  // out text that is held back and sent at the end.
  EXPECT_LT(w.chunks.front()["time_ms"].get<double>(), requests.back()["time_ms"].get<double>() - 5000);

  // run_prompt has only returned the answer; writing it to the conversation is a step of its own,
  // done here as the test's next stage. It is this step that replaces the progress, so the checks
  // above need the requests from before it.
  run_task<bool>([&]() -> Task<bool> {
    HttpClient client(co_await asio::this_coro::executor);
    AppState state(AppConfig{workdir().string(), "claude", "fake-api-key", db->url()});
    Cycle c{state, AppConfig{workdir().string(), "claude", "fake-api-key", db->url()}, uid, token, "computer-1", "host"};
    BranchClient branch = branch_of(client, c);
    PromptKey key{p.conversation, p.message};  // named: no braced temporaries in a co_await
    schema::Answer written{answer.text, false};
    co_await deliver_answer(branch, std::move(key), std::move(written));
    co_return true;
  }, 60s);
  const json progress = http_request("GET", node("conv", p.message, "progress")).json();
  EXPECT_FALSE(progress.contains("chunks")) << "collapsed once the answer is there";
  // At most 8200 bytes may remain of the 102400 that were streamed.
  EXPECT_LE(progress.dump().size(), 4000u * 2 + 200) << "no more than a finished prompt held before";

  // What the watcher downloaded for the progress, events and all.
  ASSERT_TRUE(wait_until([&] {
    // curl is still writing, so the file is opened and read anew on each try until the finished
    // status has arrived; only then is the watcher stopped and the whole file measured.
    std::ifstream in(seen_file);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    return all.find("\"status\"") != std::string::npos && all.find("done") != std::string::npos;
  }, 20s));
  watcher.stop();
  std::ifstream in(seen_file);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::size_t downloaded = 0;
  // Cuts the stream into events, which end with an empty line. For "a\n\nb" the first round takes
  // three characters and continues at 3; the second finds no further separator and takes the rest.
  // Only events whose path lies under this prompt's progress are counted, paths being relative to
  // the watched `messages` node.
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find("\n\n", at);
    end = end == std::string::npos ? all.size() : end + 2;
    const std::string event = all.substr(at, end - at);
    if (event.find("\"path\":\"/" + p.message + "/progress") != std::string::npos) downloaded += event.size();
    at = end;
  }
  // The lower bound guards the upper one: if the watcher had received nothing, the limit below
  // would hold for no good reason.
  EXPECT_GT(downloaded, w.joined.size());
  EXPECT_LE(downloaded, 2 * kAnswerBytes) << "downloaded for the progress while watching";
  RecordProperty("progress_bytes_written", static_cast<int>(w.bytes));
  RecordProperty("progress_bytes_downloaded", static_cast<int>(downloaded));
}

// Once the answer is written, a prompt that was answered with live text keeps under its progress
// only its last step: every client that opens the conversation downloads what is left there, and
// the answer already holds the text (for a short answer the progress text was a second copy).
TEST_F(PromptRun, AnsweredProgressKeepsOnlyItsLastStep) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> knobs;
  };
  // About 125 bytes every third of a second for the short answer and 100 bytes every 15 ms for the
  // long one, so both last long enough for text and steps to be written.
  const Case cases[] = {
      {"short answer", {{"CLAUDE_DOUBLE_RESULT_BYTES", "1500"}, {"CLAUDE_DOUBLE_DELTAS", "12"},
                        {"CLAUDE_DOUBLE_DELTA_MS", "4000"}}},
      {"long answer", {{"CLAUDE_DOUBLE_RESULT_BYTES", "20000"}, {"CLAUDE_DOUBLE_DELTAS", "200"},
                       {"CLAUDE_DOUBLE_DELTA_MS", "3000"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [knob, value] : c.knobs) ::setenv(knob, value.c_str(), 1);
    ::setenv("CLAUDE_DOUBLE_STEPS", "2", 1);
    ::setenv("CLAUDE_DOUBLE_STEP_MS", "600", 1);
    const auto p = prompt("conv", c.name);
    db->clear_requests();
    auto answer = run(p);
    for (const char* k : kKnobs) {
      // The log's path must stay, since the next case runs the double again. Everything else is
      // cleared so that one case's sizes do not carry over.
      if (std::string_view(k) != "CLAUDE_DOUBLE_LOG") ::unsetenv(k);
    }
    ASSERT_FALSE(answer.error) << answer.text;
    // The run wrote the text as it grew, and its steps.
    const ProgressWrites w = progress_writes(p);
    ASSERT_FALSE(w.chunks.empty());
    std::string last_step;
    bool text_written = false;
    // Patches come in order of arrival, so the last one with a `step` is what the database must
    // still show after the answer. That a `text` was written at some point is needed too, or its
    // absence later would prove nothing.
    for (const auto& patch : w.patches) {
      const json body = json::parse(patch["body"].get<std::string>());
      if (body.contains("step")) last_step = body["step"];
      text_written |= body.contains("text");
    }
    ASSERT_FALSE(last_step.empty());
    ASSERT_TRUE(text_written);

    run_task<bool>([&]() -> Task<bool> {
      HttpClient client(co_await asio::this_coro::executor);
      AppState state(AppConfig{workdir().string(), "claude", "fake-api-key", db->url()});
      Cycle cycle{state, AppConfig{workdir().string(), "claude", "fake-api-key", db->url()}, uid, token, "computer-1",
                  "host"};
      BranchClient branch = branch_of(client, cycle);
      PromptKey key{p.conversation, p.message};
      schema::Answer written{answer.text, false};
      co_await deliver_answer(branch, std::move(key), std::move(written));
      co_return true;
    }, 60s);
    const json progress = http_request("GET", node("conv", p.message, "progress")).json();
    ASSERT_TRUE(progress.is_object()) << progress.dump();
    EXPECT_EQ(progress["step"], last_step);
    for (const auto& [field, value] : progress.items()) {
      EXPECT_TRUE(field == "step" || field == "updated") << field;
    }
    const std::string left = progress.dump();
    EXPECT_LE(left.size(), 1024u) << left;
    // Samples of 24 bytes from the start, the middle and the end; for the short answer of 1500
    // bytes these are at 0, 750 and 1476. Both answers are longer than 24 bytes, so the last
    // offset does not wrap below zero.
    for (std::size_t at : {std::size_t{0}, answer.text.size() / 2, answer.text.size() - 24}) {
      EXPECT_EQ(left.find(answer.text.substr(at, 24)), std::string::npos) << "the answer's text at " << at;
    }
    // The answer itself is there, whole.
    const json messages =
        http_request("GET", db->url() + "/sessions/" + uid + "/conv/messages.json?auth=" + token).json();
    bool found = false;
    // The key under which the answer was stored is not known here, so all messages of the
    // conversation are searched for one with exactly its text.
    for (const auto& [key, message] : messages.items()) found |= message.value("text", "") == answer.text;
    EXPECT_TRUE(found);
  }
}

// Cancels a running prompt in both ways a client's wish can arrive: through the ledger in this
// process, and as a field in the database that the run has to look for. Each must end the whole
// process group and leave the session usable.
TEST_F(PromptRun, CancelEndsTheRunAndTheConversationGoesOn) {
  enum class How { Request, Field };
  // Shortens the wait between two looks at the cancel field, so the second way takes effect soon
  // after the write.
  settings.cancel_check_interval = 200ms;
  for (How how : {How::Request, How::Field}) {
    SCOPED_TRACE(how == How::Request ? "request_cancel" : "cancel field");
    const std::string conversation = how == How::Request ? "conv-r" : "conv-f";
    (void)run(prompt(conversation, "first"));
    ::setenv("CLAUDE_DOUBLE_SLEEP_S", "120", 1);
    ::setenv("CLAUDE_DOUBLE_GRANDCHILD", "1", 1);
    const auto p = prompt(conversation, "long one");
    const std::size_t before = runs().size();
    // `run` blocks until the answer is there, so it goes to a thread of its own while this one
    // waits for the CLI to start and then cancels.
    auto running = std::async(std::launch::async, [&] { return run(p); });
    ASSERT_TRUE(wait_until([&] { return runs().size() > before; }, 30s));
    // Read once the double has logged its start, which also means that it has its own copy of the
    // environment. Unsetting the knobs now leaves it sleeping and lets the later prompt run at
    // normal speed.
    const json started = runs().back();
    ::unsetenv("CLAUDE_DOUBLE_SLEEP_S");
    ::unsetenv("CLAUDE_DOUBLE_GRANDCHILD");
    if (how == How::Request) {
      ledger.request_cancel(PromptKey{p.conversation, p.message});
    } else {
      ASSERT_EQ(http_request("PUT", node(conversation, p.message, "cancel"), "true").status, 200);
    }
    // Half of the double's 120 seconds of sleep, so a run that merely finished by itself could not
    // pass for a cancelled one.
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    auto answer = running.get();
    EXPECT_EQ(answer.text, "cancelled from the remote client");
    EXPECT_TRUE(answer.error);
    EXPECT_TRUE(answer.cancelled);
    // The double logs its process group. Waiting for the group and not for one process covers the
    // grandchild it was told to start as well.
    const pid_t group = started["pgid"].get<pid_t>();
    EXPECT_TRUE(wait_until([&] { return OrphanAdopter::group_gone(group); }, 30s));
    // The two earlier prompts are "first" and the cancelled one: cancelling keeps the session, and
    // the interrupted prompt stays in it.
    EXPECT_EQ(run(prompt(conversation, "next")).text, "Answer to: next (earlier prompts in this session: 2)");
  }
}

TEST_F(PromptRun, CancelBeforeTheRunRunsNothing) {
  const auto p = prompt("conv", "never");
  ledger.request_cancel(PromptKey{p.conversation, p.message});
  auto answer = run(p);
  EXPECT_EQ(answer.text, kCancelledAnswer);
  EXPECT_TRUE(answer.cancelled);
  EXPECT_TRUE(runs().empty());
  // The request was used up: the same key runs when asked again.
  EXPECT_FALSE(run(p).error);
}

// Drives run_prompt directly and not through `run`, because stopping needs a cancellation signal
// bound to the coroutine. The stop must come back as an ordinary answer marked `stopped`, not as
// an exception or a missing result.
TEST_F(PromptRun, StopEndsTheRunWithTheStoppedAnswer) {
  ::setenv("CLAUDE_DOUBLE_SLEEP_S", "120", 1);
  const auto p = prompt("conv", "slow");
  AppState state(AppConfig{});
  asio::thread_pool pool(2);
  auto strand = asio::make_strand(pool);
  asio::cancellation_signal stop;
  // Carries the answer from the pool's thread to this one; the wait on its future further down has
  // a limit, so a stop without effect fails the test before the double's sleep is over.
  std::promise<PromptAnswer> done;
  const std::string cli = (source_dir() / "tests/support/claude_double.py").string();
  asio::co_spawn(strand, [&]() -> Task<> {
    HttpClient client(co_await asio::this_coro::executor);
    Cycle c{state, AppConfig{workdir().string(), cli, "fake-api-key", db->url()}, uid, token, "computer-1", "host"};
    auto a = co_await run_prompt(client, c, ledger, p, settings);
    done.set_value(std::move(a));
  }, asio::bind_cancellation_slot(stop.slot(), asio::detached));
  ASSERT_TRUE(wait_until([&] { return !runs().empty(); }, 30s));
  // A cancellation signal may not be used from two threads at once. Posting the emit to the strand
  // the coroutine runs on keeps it from happening while the coroutine is being resumed.
  asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
  auto answer = done.get_future();
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  const auto a = answer.get();
  EXPECT_EQ(a.text, kStoppedAnswer);
  EXPECT_TRUE(a.stopped && a.error);
  // The coroutine holds references to the locals above, and the promise is fulfilled before it has
  // fully ended. Joining waits for the pool's work, so those objects outlive it.
  pool.join();
}

}  // namespace
}  // namespace farwick
