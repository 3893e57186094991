// farwick-remote as a program against the Authentication emulator and the database stand-in on
// loopback, with the real farwick relaying (a small script in place of the claude CLI).
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <regex>

#include "crypto/base64url.hpp"
#include "firstrun/remote_fixture.hpp"
#include "platform/branch_schema.hpp"
#include "state/projects.hpp"
#include "support/cli_script.hpp"
#include "support/loopback_push_service.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using Env = std::map<std::string, std::optional<std::string>>;

// Wall-clock time in milliseconds since the epoch, for records whose age another process works
// out; a steady clock would mean nothing to it.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Adds to the shared fixture what these tests plant or inspect directly: a heartbeat of a chosen
// age and the file that holds the signed-in session.
class RemoteClient : public RemoteProgramSuite {
 protected:
  // Stands in for a running relay when a test needs a heartbeat of an exact age: now_ms() makes a
  // fresh one, now_ms() - 600'000 one that is ten minutes old and past the 90 s limit.
  void put_heartbeat(std::int64_t at_ms) {
    db->put_data({{"sessions", {{uid, {{"_heartbeat", {{"hostname", "box"}, {"status", "idle"}, {"lastHeartbeat", at_ms}}}}}}}});
  }
  // Lives in the settings folder of the test's sandbox, so a test can check its text and mode,
  // delete it, or plant a session that will be refused.
  std::filesystem::path kept_session() const { return box.settings() / "remote-session.json"; }
};

// Three sends share one conversation with an error in the middle; the records, request log,
// listing, heartbeat and kept session they leave are then checked in turn, so the later parts
// depend on the three sends having succeeded.
TEST_F(RemoteClient, SendsPromptsAndPrintsTheRelaysAnswers) {
  // A prompt with "fail" in it goes to stderr with exit status 3, and other prompts come back on
  // stdout. printf adds no line break here, so the one that ends each expected output is added on
  // the way to the client's stdout.
  start_relay(testing::kReadPrompt + R"(case "$last" in *fail*) echo "boom: $last" >&2; exit 3;; *) printf 'answer to: %s' "$last";; esac)");
  struct Step {
    std::string prompt;
    int exit_code;
    std::string out;
    // A part to look for, not the whole text: "" is found in whatever stderr holds, which matters
    // because a good run also writes there, the conversation's key among other things.
    std::string err;
  };
  // One conversation: the second answer is an error, the third must still pair with its own prompt.
  const std::vector<Step> steps = {
      {"hello there", 0, "answer to: hello there\n", ""},
      {"please fail", 1, "", "the answer is an error: boom: please fail"},
      {"and again", 0, "answer to: and again\n", ""},
  };
  // Empty for the first step, which therefore starts a conversation; the later steps pass the key
  // on and continue it.
  std::string conversation;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.prompt);
    std::vector<std::string> args = {"send", "--timeout", "120"};
    if (!conversation.empty()) args.insert(args.end(), {"--conversation", conversation});
    args.push_back(s.prompt);
    auto run = remote(args);
    EXPECT_EQ(run.exit_code, s.exit_code) << run.err;
    EXPECT_EQ(run.out, s.out);
    EXPECT_TRUE(contains(run.err, s.err)) << run.err;
    if (conversation.empty()) conversation = conversation_named_in(run.err);
    // Without a key the next step would quietly start a second conversation and the pairing of
    // prompts and answers would go untested.
    ASSERT_FALSE(conversation.empty()) << run.err;
  }

  // Each answer came over an event stream of the conversation: no read of its messages at all.
  int streams = 0, reads = 0;
  for (auto& r : db->requests()) {
    if (r["path"] != "/sessions/" + uid + "/" + conversation + "/messages.json") continue;
    // The comparisons add 0 or 1. One stream per send is expected, so three here; a get with a
    // shallow query is left out of the reads, since it does not fetch the messages themselves.
    streams += r["kind"] == "stream";
    reads += r["kind"] == "get" && !r["query"].contains("shallow");
  }
  EXPECT_EQ(streams, static_cast<int>(steps.size()));
  EXPECT_EQ(reads, 0);

  // What went into the database: the remote client's side of the records.
  json conv = branch()[conversation];
  EXPECT_TRUE(conv["createdAt"].is_number()) << conv.dump();
  std::vector<json> prompts;
  // items() walks a JSON object in key order, so comparing by index below relies on message keys
  // that sort in the order they were sent.
  for (auto& [key, m] : conv["messages"].items()) {
    if (m["role"] == "user") prompts.push_back(m);
  }
  // Also keeps the loop below from indexing past the end of prompts.
  ASSERT_EQ(prompts.size(), steps.size()) << conv.dump();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(prompts[i]["text"], steps[i].prompt);
    EXPECT_EQ(prompts[i]["status"], "done");
    EXPECT_TRUE(prompts[i]["timestamp"].is_number()) << "the server's time, not the client's";
  }

  auto list = remote({"conversations"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  // The key goes into a pattern, so each "-" and "_" in it gets a backslash first: "-ab_c" becomes
  // "\-ab\_c". The 6 is three prompts and their three answers, and the rest matches the start of a
  // date.
  EXPECT_TRUE(std::regex_search(list.out, std::regex(std::regex_replace(conversation, std::regex("[-_]"), "\\$&") +
                                                     " +6 +\\d{4}-\\d\\d-\\d\\d ")))
      << list.out;

  // The heartbeat is written apart from the answer, so right after the last one it may not say
  // idle yet; the exact text expected below needs that state.
  ASSERT_TRUE(wait_until([&] { return branch()["_heartbeat"]["status"] == "idle"; }, 60s));
  auto beat = remote({"heartbeat"});
  EXPECT_EQ(beat.exit_code, 0) << beat.err;
  // Zero-filled and one byte longer than the size passed on, so a name that fills the buffer still
  // ends in a null.
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_TRUE(contains(beat.out, "status: idle\nhostname: " + std::string(host) + "\nlast heartbeat: ")) << beat.out;

  // The kept session: owner-only, never the password.
  auto text = box.read(kept_session());
  ASSERT_TRUE(text);
  EXPECT_TRUE(contains(*text, email));
  EXPECT_FALSE(contains(*text, kPassword));
  // The mask keeps the nine permission bits, so this asks for exactly 0600: a read bit for the
  // group would fail it as surely as a missing owner bit.
  EXPECT_EQ(std::filesystem::status(kept_session()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto out = remote({"logout"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(kept_session()));
}

// The relay under test runs on this machine, so this is the name it is expected to publish and the
// client to show.
std::string host_name() {
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

// Where each part first shows in `text`, in the order given; npos for a missing one.
std::vector<std::size_t> positions(const std::string& text, const std::vector<std::string>& parts) {
  // Each search starts at the beginning of the text and not after the previous hit, so order is
  // for the caller to compare: for "ab" and the parts "b", "a", "x" the result is 1, 0, npos.
  std::vector<std::size_t> out;
  for (const auto& p : parts) out.push_back(text.find(p));
  return out;
}

// A new conversation in a project the computer offers, by name or id; an unknown one is named
// with the list, and nothing is sent.
TEST_F(RemoteClient, SendStartsAConversationInAProject) {
  std::filesystem::create_directories(box.root() / "repo-a");
  // Added before the relay starts, and its id is kept because the test names the project both
  // ways.
  auto added = add_project(box.settings(), (box.root() / "repo-a").string(), std::string("Repo A"));
  ASSERT_TRUE(added) << added.error();
  // The script answers with its working directory, so the client's stdout shows which folder the
  // run was started in.
  start_relay("pwd");
  // The client can resolve a project's name only once a computer has published it. The search goes
  // through the text of the whole _computers record because the test does not know the computer's
  // id.
  ASSERT_TRUE(wait_until([&] {
    const json b = branch();
    return b.is_object() && b.contains("_computers") && b["_computers"].dump().find("Repo A") != std::string::npos;
  }, 60s));

  // Each round starts a conversation of its own, which is why the listing further down has two
  // rows.
  for (const std::string& named : {std::string("Repo A"), added->id}) {
    auto run = remote({"send", "--timeout", "120", "--project", named, "where?"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, (box.root() / "repo-a").string() + "\n");
  }
  // Counts the direct children of the user's branch; a new conversation would be one more child.
  const auto before = branch().size();
  auto unknown = remote({"send", "--project", "Repo B", "where?"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_TRUE(contains(unknown.err, "no computer offers a project \"Repo B\"; the projects: Repo A (id " + added->id))
      << unknown.err;
  EXPECT_EQ(branch().size(), before) << "no conversation started";

  auto list = remote({"conversations"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  const auto lines = lines_of(list.out);
  // The heading and one row for each of the two sends; the refused project added none.
  ASSERT_EQ(lines.size(), 3u) << list.out;
  // Starts at 1 to pass over the heading. The project shows as "Repo_A": the space in its name is
  // replaced, so the column stays one word.
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with("  Repo_A")) << lines[i];

  // A continued conversation already has its place, so naming a project along with one is a usage
  // error and exits with 2.
  auto both = remote({"send", "--project", "Repo A", "--conversation", "x", "hi"});
  EXPECT_EQ(both.exit_code, 2);
}

// --mode, --model and --effort are the conversation's from that prompt on: written on a new
// conversation, changed on a continued one, and what the CLI is given; a model the computer does
// not offer is answered with an error and nothing runs.
TEST_F(RemoteClient, SendChoosesTheModeModelAndEffort) {
  start_relay_with_double({});
  // Gives the argument after the first one equal to `name`: "--model" in ["--model", "sonnet"]
  // gives "sonnet". A missing option, or one that comes last with no value, gives "". Testing i +
  // 1 against the size also keeps an empty argv from wrapping around, as size() - 1 would.
  const auto option_of = [](const json& argv, const std::string& name) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == name) return argv[i + 1].get<std::string>();
    }
    return std::string();
  };
  auto first = remote({"send", "--timeout", "120", "--mode", "accept-edits", "--model", "sonnet", "--effort", "high", "hello"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string conversation = conversation_named_in(first.err);
  ASSERT_FALSE(conversation.empty()) << first.err;
  json c = branch()[conversation];
  EXPECT_EQ(c["mode"], "accept-edits");
  // The record carries the choice twice: `mode` in full, and `permissions` with a coarser word.
  // Here accept-edits becomes "ask", and further down skip stays "skip".
  EXPECT_EQ(c["permissions"], "ask") << "older computers ask";
  EXPECT_EQ(c["model"], "sonnet");
  EXPECT_EQ(c["effort"], "high");
  json argv = double_runs().back()["argv"];
  // The name is translated on the way: "accept-edits" in the database and on the client's command
  // line is "acceptEdits" for the CLI.
  EXPECT_EQ(option_of(argv, "--permission-mode"), "acceptEdits");
  EXPECT_EQ(option_of(argv, "--model"), "sonnet");
  EXPECT_EQ(option_of(argv, "--effort"), "high");
  // Shows that the answer itself notes the mode and model it was made with, apart from the
  // conversation's own settings, which a later prompt can change.
  bool recorded = false;
  const json messages = branch()[conversation]["messages"];
  for (const auto& [key, m] : messages.items()) {
    if (m.value("role", "") == "assistant") recorded = m.value("mode", "") == "accept-edits" && m.value("model", "") == "sonnet";
  }
  EXPECT_TRUE(recorded) << branch()[conversation].dump();

  // Only the mode is given this time; the model is left out on purpose, so that what the CLI gets
  // shows whether the conversation kept it.
  auto again = remote({"send", "--timeout", "120", "--conversation", conversation, "--mode", "skip", "again"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  c = branch()[conversation];
  EXPECT_EQ(c["mode"], "skip");
  EXPECT_EQ(c["permissions"], "skip");
  argv = double_runs().back()["argv"];
  // This flag takes no value, so option_of cannot find it and the list is searched for the word
  // itself.
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--dangerously-skip-permissions"), argv.end());
  EXPECT_EQ(option_of(argv, "--model"), "sonnet") << "the model stays the conversation's";

  // Earlier runs stay in the double's list, so "nothing ran" is shown by an unchanged count and
  // not by an empty list.
  const auto runs = double_runs().size();
  // The client takes this model name and sends the prompt; the refusal comes back as an error
  // answer, hence exit code 1. The bad values in the loop below are refused as usage, with 2.
  auto unknown = remote({"send", "--timeout", "120", "--model", "gpt-9", "hi"});
  EXPECT_EQ(unknown.exit_code, 1) << unknown.err;
  EXPECT_TRUE(contains(unknown.out + unknown.err, "This computer does not offer the model \"gpt-9\"")) << unknown.out << unknown.err;
  EXPECT_EQ(double_runs().size(), runs) << "nothing ran";

  // Two values that are not among the choices, and a valid mode given to a command that does not
  // take one. bad[1] is the option at fault, which names the failing round.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"send", "--mode", "loose", "hi"},
                                              {"send", "--effort", "extreme", "hi"},
                                              {"approvals", "--mode", "ask"}}) {
    auto run = remote(bad);
    EXPECT_EQ(run.exit_code, 2) << bad[1];
  }
}

// Progress goes to stderr while the run is under way and stdout gets the final text alone, so a
// script can pipe the answer without filtering it.
TEST_F(RemoteClient, SendShowsProgressOnStderrAsItComesAndTheAnswerAloneOnStdout) {
  // Six steps 1.5 s apart, so each shows in a progress write of its own (one a second at most).
  start_relay_with_double({{"CLAUDE_DOUBLE_STEPS", "6"}, {"CLAUDE_DOUBLE_STEP_MS", "1500"},
                           {"CLAUDE_DOUBLE_RESULT", "All tests pass now."}});
  auto run = remote({"send", "--timeout", "120", "fix the tests"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "All tests pass now.\n") << "stdout is the answer alone, as before";

  // The odd steps are text and the even ones tool uses, shown in brackets on a line of their own.
  // The key and the "[taken by" line must come before them all.
  const std::vector<std::string> in_order = {"(continue it with --conversation", "[taken by " + host_name() + "]\n",
                                             "Step 1. ", "\n[Running: npm test]\n", "Step 3. ",
                                             "\n[Editing src/app.ts]\n", "Step 5. "};
  const auto at = positions(run.err, in_order);
  for (std::size_t i = 0; i < at.size(); ++i) {
    // Has to come before the order check: npos is the largest size_t, so a missing part would pass
    // as lying after the one before it.
    ASSERT_NE(at[i], std::string::npos) << in_order[i] << " is missing from:\n" << run.err;
    if (i > 0) {
      EXPECT_LT(at[i - 1], at[i]) << in_order[i] << " out of order in:\n" << run.err;
    }
  }
  // The growing text shows once: each update adds only its new part.
  for (const char* once : {"Step 1. ", "Step 3. ", "[Editing src/app.ts]"}) {
    // The first and last places agree only if the part occurs once. They would agree for a missing
    // part too (both npos), but the loop above has already ruled that out.
    EXPECT_EQ(run.err.find(once), run.err.rfind(once)) << once << " shown twice:\n" << run.err;
  }
  EXPECT_EQ(run.err.back(), '\n') << "the progress ends its line before the answer";
}

// An answer the CLI writes piece by piece shows on stderr as it grows, each part once and in
// order, and whole on stdout at the end.
TEST_F(RemoteClient, SendPrintsTheAnswerAsItIsWritten) {
  start_relay_with_double({{"CLAUDE_DOUBLE_RESULT_BYTES", "6000"}, {"CLAUDE_DOUBLE_DELTAS", "60"},
                           {"CLAUDE_DOUBLE_DELTA_MS", "4000"}});
  auto run = remote({"send", "--timeout", "120", "write it out"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // More than 6000, since stdout holds the answer's bytes and the line break that is cut off on
  // the next line.
  ASSERT_GT(run.out.size(), 6000u) << run.out;
  const std::string answer = run.out.substr(0, run.out.size() - 1);
  // What showed while it ran: the text after the "[taken by …]" line, up to the line break that
  // ends the progress before the answer.
  const std::size_t taken = run.err.find("[taken by ");
  ASSERT_NE(taken, std::string::npos) << run.err;
  // Skips the rest of the "[taken by" line, which is a notice and not part of the answer.
  std::string shown = run.err.substr(run.err.find('\n', taken) + 1);
  ASSERT_FALSE(shown.empty()) << run.err;
  // The client ends its progress with a line break of its own. It is dropped unless the answer
  // ends in one too, as it would then make the comparison below fail.
  if (shown.back() == '\n' && !answer.ends_with('\n')) shown.pop_back();
  // Half is enough: the last pieces may arrive together with the finished answer and then show on
  // stdout alone.
  EXPECT_GE(shown.size(), answer.size() / 2) << "most of it before the run ended:\n" << run.err;
  // rfind with position 0 can match only at the start, so this asks whether `shown` is a prefix of
  // the answer; a repeated, lost or swapped piece would break it.
  EXPECT_EQ(answer.rfind(shown, 0), 0u) << "each part once, in order:\n" << run.err;
}

// With its event stream refused the client falls back to reading the messages again and again, and
// must still show each new part once and in order.
TEST_F(RemoteClient, ProgressShowsOnPollsWhenTheStreamIsRefused) {
  start_relay_with_double({{"CLAUDE_DOUBLE_STEPS", "4"}, {"CLAUDE_DOUBLE_STEP_MS", "1300"},
                           {"CLAUDE_DOUBLE_RESULT", "Polled answer."}});
  // This send runs before the fault is set because the fault's path needs the conversation's key,
  // which does not exist until a first prompt has been sent.
  auto first = remote({"send", "--timeout", "120", "first"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string conversation = conversation_named_in(first.err);
  // The client's stream of this conversation is refused every time (the relay's own stream is of
  // the whole branch and goes on).
  db->add_fault({{"path", "/sessions/" + uid + "/" + conversation + "/messages"}, {"method", "STREAM"},
                 {"status", 500}, {"count", -1}});
  // Drops the first send's requests, so the count at the end covers the second send alone.
  db->clear_requests();
  auto run = remote({"send", "--timeout", "120", "--conversation", conversation, "second"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "Polled answer.\n");
  const std::vector<std::string> in_order = {"Step 1. ", "\n[Running: npm test]\n", "Step 3. ", "\n[Editing src/app.ts]\n"};
  const auto at = positions(run.err, in_order);
  for (std::size_t i = 0; i < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << in_order[i] << " is missing from:\n" << run.err;
    if (i > 0) {
      EXPECT_LT(at[i - 1], at[i]) << in_order[i] << " out of order in:\n" << run.err;
    }
    EXPECT_EQ(at[i], run.err.rfind(in_order[i])) << in_order[i] << " shown twice:\n" << run.err;
  }
  int polls = 0;
  for (auto& r : db->requests()) {
    // Plain gets of this conversation's messages, the same kind the streaming test expects none
    // of.
    polls += r["path"] == "/sessions/" + uid + "/" + conversation + "/messages.json" && r["kind"] == "get" &&
             !r["query"].contains("shallow");
  }
  // Four steps 1.3 s apart keep the run going for about 5 s, which leaves time for several reads;
  // a single read at the end would not do.
  EXPECT_GE(polls, 4) << "it polled";
}

TEST_F(RemoteClient, CancelStopsARunningPromptAndSaysWhatItCancelled) {
  // The run would outlast the 200 s that send waits, so an early end with an error can come only
  // from the cancel.
  start_relay_with_double({{"CLAUDE_DOUBLE_SLEEP_S", "300"}});
  // stderr goes to a file so that the test can read the conversation's key from it while the
  // program is still running.
  const auto send_err = box.root() / "send.err";
  auto send = start_remote({"send", "--timeout", "200", "take your time"}, send_err);
  // Waits until the CLI double has really started; cancelling sooner could catch the prompt while
  // pending, and the output expected below says running.
  ASSERT_TRUE(wait_until([&] { return !double_runs().empty(); }, 60s)) << box.read(send_err).value_or("");
  const json started = double_runs().front();
  const std::string conversation = conversation_named_in(box.read(send_err).value_or(""));
  ASSERT_FALSE(conversation.empty());

  auto cancel = remote({"cancel", "--conversation", conversation});
  EXPECT_EQ(cancel.exit_code, 0) << cancel.err;
  EXPECT_TRUE(std::regex_search(cancel.out, std::regex("^cancelled \\S+ \\(running\\): \"take your time\"\n$")))
      << cancel.out;

  auto sent = finish_program(*send, send_err);
  EXPECT_EQ(sent.exit_code, 1) << sent.err;
  EXPECT_EQ(sent.out, "");
  EXPECT_TRUE(contains(sent.err, "the answer is an error: cancelled from the remote client")) << sent.err;
  // Looks at the whole process group and not at one pid, so children the CLI started must be gone
  // as well. It is polled because processes may take a moment to end after the answer is written.
  EXPECT_TRUE(wait_until([&] { return live_processes_in_group(started["pgid"].get<pid_t>()).empty(); }, 30s))
      << "the CLI's run is over";

  // The message: only `cancel` was added to what the client wrote and the relay marked.
  json prompt;
  // Held in a variable because items() only refers to the JSON it walks; called on the temporary
  // that branch() returns, it would be left pointing at a destroyed value.
  const json stored = branch()[conversation]["messages"];
  for (auto& [key, m] : stored.items()) {
    if (m["role"] == "user") prompt = m;
  }
  EXPECT_EQ(prompt["cancel"], true);
  EXPECT_EQ(prompt["text"], "take your time");
  EXPECT_EQ(prompt["status"], "done");
  EXPECT_TRUE(prompt["timestamp"].is_number());

  // A second cancel finds the prompt done and exits with 7, nothing left to act on; a conversation
  // that does not exist exits with 4.
  auto again = remote({"cancel", "--conversation", conversation});
  EXPECT_EQ(again.exit_code, 7);
  EXPECT_TRUE(contains(again.err, "nothing to cancel in conversation " + conversation + ": no prompt is pending or running"))
      << again.err;
  auto unknown = remote({"cancel", "--conversation", "no-such-conversation"});
  EXPECT_EQ(unknown.exit_code, 4);
  EXPECT_TRUE(contains(unknown.err, "unknown conversation no-such-conversation")) << unknown.err;
}

// Each round has a tool use held back until another call of the program decides it, once for and
// once against, and then checks that the decision reached the CLI and cannot be made again.
TEST_F(RemoteClient, ApprovalsAreListedAndDecided) {
  // Written before the relay starts, so that it begins in the mode where tool uses wait for a
  // decision.
  box.write(box.settings() / "relay.json", "{\"permissions\": \"ask\"}");
  start_relay_with_double({});
  struct Case {
    std::vector<std::string> decide;  // with the ID after the verb
    std::string said;                 // by the CLI about the tool use
  };
  const Case cases[] = {
      {{"approve"}, "Bash: ran"},
      {{"deny", "--message", "not today"}, "Bash: denied: not today"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decide[0]);
    const auto send_err = box.root() / "send.err";
    // Runs in the background because this send cannot finish before the decision that is made
    // further down.
    auto send = start_remote({"send", "--timeout", "200", "use-tool Bash {\"command\": \"rm -rf build\"}"}, send_err);
    std::smatch m;
    // Declared outside the lambda because `m` holds iterators into this string: it must live,
    // unchanged, until the id has been copied out of the match.
    std::string listed;
    ASSERT_TRUE(wait_until([&] {
      listed = remote({"approvals"}).out;
      return std::regex_search(listed, m, std::regex("\n([0-9a-f]{32})  (\\S+)  (\\S+)  Bash  rm -rf build\n"));
    }, 60s)) << listed << box.read(send_err).value_or("");
    const std::string id = m[1].str();
    // The id goes in right after the verb and the options follow: {"deny", "--message", "not
    // today"} becomes deny ID --message "not today".
    std::vector<std::string> args = {c.decide[0], id};
    args.insert(args.end(), c.decide.begin() + 1, c.decide.end());
    auto decided = remote(args);
    EXPECT_EQ(decided.exit_code, 0) << decided.err;
    auto sent = finish_program(*send, send_err);
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(contains(sent.out, c.said)) << sent.out;
    // Decided once: no longer open, for either verb.
    EXPECT_EQ(remote({"approve", id}).exit_code, 7);
    // Exit code 7 again, as for a cancel with nothing to cancel: the request was known but is no
    // longer open.
    EXPECT_EQ(remote({"deny", id}).exit_code, 7);
    EXPECT_TRUE(contains(remote({"approvals"}).out, "No tool use waits for a decision.")) << remote({"approvals"}).out;
  }
  // The computer publishes its mode, for a client to offer "ask" on a new conversation.
  EXPECT_TRUE(wait_until([&] {
    const json b = branch();
    // The branch may still be null or lack the record while the relay is publishing; returning
    // false makes wait_until look again where items() and value() could fail.
    if (!b.is_object() || !b.contains("_computers") || !b["_computers"].is_object()) return false;
    for (const auto& [id, presence] : b["_computers"].items()) {
      if (presence.value("permissions", "") == "ask") return true;
    }
    return false;
  }, 60s)) << branch().dump();
  // An id that matches nothing is treated like a decided one and gives 7, while leaving the id
  // out, or giving approvals a message, is a usage error and gives 2.
  EXPECT_EQ(remote({"approve", "no-such-request"}).exit_code, 7);
  EXPECT_EQ(remote({"approve"}).exit_code, 2);
  EXPECT_EQ(remote({"approvals", "--message", "x"}).exit_code, 2);
}

// A prompt cancelled before a relay exists must be answered with an error once one starts, without
// reaching the CLI, and must not block the prompts after it.
TEST_F(RemoteClient, CancelledPendingPromptIsNeverRun) {
  // No relay yet: the prompt waits, and is cancelled while it does.
  auto queued = remote({"send", "--timeout", "2", "never run me"});
  // 5 means that no answer came in time. The prompt stays queued in the database, which is what
  // the rest of the test builds on.
  ASSERT_EQ(queued.exit_code, 5) << queued.err;
  const std::string conversation = conversation_named_in(queued.err);
  ASSERT_FALSE(conversation.empty()) << queued.err;
  auto cancel = remote({"cancel", "--conversation", conversation});
  EXPECT_EQ(cancel.exit_code, 0) << cancel.err;
  EXPECT_TRUE(std::regex_search(cancel.out, std::regex("^cancelled \\S+ \\(pending\\): \"never run me\"\n$")))
      << cancel.out;

  start_relay_with_double({});
  auto answered = [&] {
    const json stored = branch()[conversation]["messages"];
    for (auto& [key, m] : stored.items()) {
      if (m["role"] == "assistant") return true;
    }
    return false;
  };
  // The answer shows that the relay has dealt with the prompt; checking earlier that the CLI did
  // not run would prove nothing.
  ASSERT_TRUE(wait_until(answered, 60s)) << branch().dump();
  json messages = branch()[conversation]["messages"];
  std::vector<json> in_order;
  for (auto& [key, m] : messages.items()) in_order.push_back(m);
  // The cancelled prompt and its answer; walked in key order, index 1 is the answer.
  ASSERT_EQ(in_order.size(), 2u) << messages.dump();
  EXPECT_EQ(in_order[1]["text"], "cancelled from the remote client");
  EXPECT_EQ(in_order[1]["status"], "error");
  EXPECT_TRUE(double_runs().empty()) << "the CLI never ran it";

  // The conversation goes on.
  auto next = remote({"send", "--timeout", "120", "--conversation", conversation, "now this"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_TRUE(contains(next.out, "Answer to: now this")) << next.out;
  for (const auto& r : double_runs()) EXPECT_EQ(r["prompt"], "now this") << "only the next prompt ran";
}

// Puts one answered conversation next to two planted ones, to cover the three things the COMPUTER
// column can show: a host name, a bare id and "-".
TEST_F(RemoteClient, ConversationsShowTheComputerByItsHostName) {
  start_relay("printf 'fine'");
  auto first = remote({"send", "--timeout", "120", "hello"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string answered = conversation_named_in(first.err);
  // A conversation whose computer published no record shows its id; one with none yet shows "-".
  json b = branch();
  // The computer named here has no record under _computers, so there is no host name to look up.
  b["c-other"] = {{"computer", "computer-elsewhere"},
                  {"messages", {{"-m1", {{"role", "user"}, {"status", "pending"}, {"text", "x"}, {"timestamp", 1000}}}}}};
  // The timestamps 1000 and 2000 lie just after the epoch, so these two sort before the
  // conversation answered now, and the order of rows below is fixed.
  b["c-unclaimed"] = {{"messages", {{"-m1", {{"role", "user"}, {"status", "pending"}, {"text", "y"}, {"timestamp", 2000}}}}}};
  relay.reset();  // the relay would take them
  db->put_data({{"sessions", {{uid, b}}}});

  auto list = remote({"conversations"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  const auto lines = lines_of(list.out);
  // The heading, the two planted conversations and the answered one.
  ASSERT_EQ(lines.size(), 4u) << list.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("CONVERSATION +MESSAGES  LAST ACTIVITY +COMPUTER +PROJECT"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("c-other +1  \\S+ \\S+  computer-elsewhere +-"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("c-unclaimed +1  \\S+ \\S+  - +-"))) << lines[2];
  // Two messages, the prompt and its answer. The key is escaped as in the listing check of the
  // first test.
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(std::regex_replace(answered, std::regex("[-_]"), "\\$&") +
                                                    " +2  \\S+ \\S+  " + host_name() + " +-")))
      << lines[3] << "\n" << b.dump();
}

// With no terminal to ask on, the first Ctrl-C requests the cancel and goes on waiting, and a
// second one gives up the wait. The first half has a relay to answer the request, the second half
// has none.
TEST_F(RemoteClient, CtrlCWithoutATerminalCancelsAndASecondOneLeaves) {
  // Answered: the first Ctrl-C cancels the run and the relay's answer says so.
  start_relay_with_double({{"CLAUDE_DOUBLE_SLEEP_S", "300"}});
  const auto err_file = box.root() / "send.err";
  auto send = start_remote({"send", "--timeout", "200", "long job"}, err_file);
  // The signal must not be sent before the run has begun, as the process group checked at the end
  // comes from the double's record of it.
  ASSERT_TRUE(wait_until([&] { return !double_runs().empty(); }, 60s)) << box.read(err_file).value_or("");
  const pid_t group = double_runs().front()["pgid"].get<pid_t>();
  ::kill(send->pid(), SIGINT);
  auto run = finish_program(*send, err_file);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_TRUE(contains(run.err, "asked farwick to cancel the prompt; waiting for its answer")) << run.err;
  EXPECT_TRUE(contains(run.err, "the answer is an error: cancelled from the remote client")) << run.err;
  EXPECT_TRUE(wait_until([&] { return live_processes_in_group(group).empty(); }, 30s));

  // Not answered (no relay): the second Ctrl-C leaves at once; the prompt stays, marked.
  relay.reset();
  auto queued = start_remote({"send", "--timeout", "200", "nobody home"}, err_file);
  // The key appears once the prompt has been written, so from here on there is something for
  // Ctrl-C to cancel.
  ASSERT_TRUE(err_says(err_file, "(continue it with --conversation"));
  const std::string conversation = conversation_named_in(box.read(err_file).value_or(""));
  ::kill(queued->pid(), SIGINT);
  // The first signal must have been handled before the second is sent: two pending signals of the
  // same kind merge into one, and the program would then go on waiting.
  ASSERT_TRUE(err_says(err_file, "asked farwick to cancel the prompt")) << box.read(err_file).value_or("");
  const auto asked = std::chrono::steady_clock::now();
  ::kill(queued->pid(), SIGINT);
  auto left = finish_program(*queued, err_file);
  // Far below the 200 s timeout, so leaving "at once" cannot be confused with the wait running
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  // 130 is the shell's convention for a program ended by Ctrl-C: 128 plus 2, the number of SIGINT.
  EXPECT_EQ(left.exit_code, 130) << left.err;
  EXPECT_TRUE(contains(left.err, "left without waiting; the prompt stays in conversation " + conversation +
                                     " and is marked cancelled"))
      << left.err;
  // One message: the prompt alone, since no relay was there to add an answer or to change its
  // status.
  json messages = branch()[conversation]["messages"];
  ASSERT_EQ(messages.size(), 1u) << messages.dump();
  const json prompt = messages.begin().value();
  EXPECT_EQ(prompt["cancel"], true);
  EXPECT_EQ(prompt["status"], "pending");
  EXPECT_EQ(prompt["text"], "nobody home");
}

// Goes through the three replies to the question that Ctrl-C brings up on a terminal: "n" keeps
// waiting, "y" cancels, and another Ctrl-C leaves the client while the run carries on.
TEST_F(RemoteClient, CtrlCOnATerminalAsksFirst) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // What is written to the master side arrives on the slave side as if typed at a keyboard; the
  // line break is needed because a terminal hands over input a line at a time by default.
  auto type = [&](const std::string& line) { ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size())); };
  start_relay_with_double({{"CLAUDE_DOUBLE_SLEEP_S", "300"}});
  const auto err_file = box.root() / "send.err";
  auto send = start_remote({"send", "--timeout", "200", "long job"}, err_file, slave);
  ASSERT_TRUE(wait_until([&] { return !double_runs().empty(); }, 60s)) << box.read(err_file).value_or("");
  const pid_t group = double_runs().front()["pgid"].get<pid_t>();

  // "n" keeps waiting and the run goes on.
  ::kill(send->pid(), SIGINT);
  // Waits for the question first, so that the reply is typed to it and the signal is known to have
  // been handled.
  ASSERT_TRUE(err_says(err_file, "Cancel the running prompt? [y/N]")) << box.read(err_file).value_or("");
  type("n\n");
  ASSERT_TRUE(err_says(err_file, "not cancelled; still waiting for the answer")) << box.read(err_file).value_or("");
  EXPECT_FALSE(live_processes_in_group(group).empty());

  // "y" cancels.
  ::kill(send->pid(), SIGINT);
  // The first question is still in the file, so looking for its text would succeed at once.
  // Different first and last places mean that it has been asked a second time.
  ASSERT_TRUE(wait_until([&] {
    const std::string err = box.read(err_file).value_or("");
    return err.find("Cancel the running prompt?") != err.rfind("Cancel the running prompt?");
  }, 30s)) << box.read(err_file).value_or("");
  type("y\n");
  auto run = finish_program(*send, err_file);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_TRUE(contains(run.err, "the answer is an error: cancelled from the remote client")) << run.err;
  EXPECT_TRUE(wait_until([&] { return live_processes_in_group(group).empty(); }, 30s));

  // Ctrl-C at the question leaves the prompt running.
  auto again = start_remote({"send", "--timeout", "200", "another long job"}, err_file, slave);
  // The cancelled run is still in the list, so the new one is the second entry, and its process
  // group is read from index 1 below.
  ASSERT_TRUE(wait_until([&] { return double_runs().size() == 2; }, 60s)) << box.read(err_file).value_or("");
  ::kill(again->pid(), SIGINT);
  ASSERT_TRUE(err_says(err_file, "Cancel the running prompt? [y/N]")) << box.read(err_file).value_or("");
  ::kill(again->pid(), SIGINT);
  auto left = finish_program(*again, err_file);
  EXPECT_EQ(left.exit_code, 130) << left.err;
  EXPECT_TRUE(contains(left.err, "and runs on (farwick-remote cancel --conversation ")) << left.err;
  // Unlike the first run, this one must still have processes: leaving at the question asks for no
  // cancel.
  EXPECT_FALSE(live_processes_in_group(double_runs()[1]["pgid"].get<pid_t>()).empty()) << "still running";
  ::close(slave);
  ::close(master);
}

// A table of failures, each with the exit code a script can rely on, plus one case where a single
// refusal is recovered from and the command succeeds.
TEST_F(RemoteClient, BadInputsGiveAClearMessageAndTheirOwnExitCode) {
  const std::string heartbeat_path = "/sessions/" + uid + "/_heartbeat";
  // Has no `count`; the cases work on a copy and set it, -1 to refuse each time and 1 to refuse
  // once.
  const json refused = {{"path", heartbeat_path}, {"method", "GET"}, {"status", 401},
                        {"body", R"({"error":"Permission denied"})"}};
  // Counts how often the heartbeat was read, to show how many times the client retried. Request
  // paths are logged with the ".json" ending that the fault's path goes without.
  auto heartbeat_gets = [&] {
    int n = 0;
    for (auto& r : db->requests()) n += r["method"] == "GET" && r["path"] == heartbeat_path + ".json";
    return n;
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    // Changes to the program's environment for this case; nullopt is used where it must go without
    // a variable, such as the sign-in email and password.
    Env env;
    // In this table 2 is bad usage, 3 a refused sign-in or token, 4 an unknown conversation, 5 no
    // sign of a running relay and 6 a database that cannot be reached.
    int exit_code;
    std::string err;  // part of stderr
    std::string out;  // part of stdout
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"unknown conversation", {}, {"send", "--conversation", "no-such-conversation", "hi"}, {}, 4,
       "unknown conversation no-such-conversation", "", [&] { EXPECT_EQ(branch(), nullptr) << "nothing written"; }},
      {"not a key", {}, {"send", "--conversation", "a.b", "hi"}, {}, 2, "\"a.b\" cannot be a conversation key", "", {}},
      {"token refused every time", [&] { json f = refused; f["count"] = -1; db->add_fault(f); }, {"heartbeat"}, {}, 3,
       "the database refused the token of " + email + ": Permission denied", "",
       [&] { EXPECT_EQ(heartbeat_gets(), 2) << "one renewal, one retry, no more"; }},
      {"token refused once, renewed", [&] { put_heartbeat(now_ms()); json f = refused; f["count"] = 1; db->add_fault(f); },
       {"heartbeat"}, {}, 0, "", "hostname: box\n", [&] { EXPECT_EQ(heartbeat_gets(), 2); }},
      {"no daemon answering", {}, {"send", "--timeout", "2", "anyone there?"}, {}, 5,
       "no answer within 2 s: no farwick picked the prompt up (no heartbeat)", "",
       [&] {
         json b = branch();
         // Without this an empty branch would let the loops pass without looking at a single
         // message.
         ASSERT_TRUE(b.is_object());
         for (auto& [key, conv] : b.items()) {
           for (auto& [k, m] : conv["messages"].items()) EXPECT_EQ(m["status"], "pending") << "left queued";
         }
       }},
      {"no heartbeat", {}, {"heartbeat"}, {}, 5, "no heartbeat: farwick has not run for " + email + " yet", "", {}},
      {"stale heartbeat", [&] { put_heartbeat(now_ms() - 600'000); }, {"heartbeat"}, {}, 5,
       // 600 s, or a second or more on a slow build between the write and the look.
       "older than 90 s: farwick is probably not running", "last heartbeat: 60", {}},
      {"wrong password", {}, {"heartbeat"}, {{"FARWICK_REMOTE_PASSWORD", "wrong-password"}}, 3,
       "sign-in as " + email + " failed: ", "", {}},
      {"not signed in, no terminal", {}, {"conversations"},
       {{"FARWICK_REMOTE_EMAIL", std::nullopt}, {"FARWICK_REMOTE_PASSWORD", std::nullopt}}, 3,
       "not signed in: run `farwick-remote login`", "", {}},
      {"kept session refused",
       [&] { box.write(kept_session(), session_file_text({email, uid, "not-a-refresh-token"}), 0600); },
       {"conversations"}, {{"FARWICK_REMOTE_EMAIL", std::nullopt}, {"FARWICK_REMOTE_PASSWORD", std::nullopt}}, 3,
       "the kept session for " + email + " was refused", "", {}},
      {"database out of reach", {}, {"conversations"},
       {{"FARWICK_REMOTE_DB_URL", "http://127.0.0.1:" + std::to_string(free_loopback_port())}}, 6,
       "listing conversations: no answer from the database at http://127.0.0.1:", "", {}},
      {"no prompt", {}, {"send"}, {}, 2, "send needs a prompt", "", {}},
      {"blank prompt", {}, {"send", "  "}, {}, 2, "the prompt is empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the data, the faults and the request log of the case before. A fault with count -1
    // would otherwise refuse the next case too, and the exact counts of heartbeat reads would add
    // up.
    db->reset();
    // A session kept by an earlier case could sign the program in, and cases such as the wrong
    // password would not fail as they should.
    std::filesystem::remove(kept_session());
    // Many cases leave `arrange` or `check` empty, and calling an empty std::function throws.
    if (c.arrange) c.arrange();
    auto run = remote(c.args, c.env);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_TRUE(contains(run.err, c.err)) << run.err;
    EXPECT_TRUE(contains(run.out, c.out)) << run.out;
    if (c.check) c.check();
  }
}

// First with no device at all, then with one that accepts the push and one whose subscription is
// gone; the command must report on both and remove the dead one from the database.
TEST_F(RemoteClient, NotifyTestReachesEveryDeviceOrSaysWhyNot) {
  auto none = remote({"notify-test"});
  EXPECT_EQ(none.exit_code, 5) << none.out << none.err;
  EXPECT_TRUE(contains(none.err, "no device takes notifications yet")) << none.err;

  LoopbackPushService push;
  const auto key = P256Key::generate().value();
  // The key pair is planted, so the test knows which public key the push service should see and
  // can compare it below.
  json branch = {{"_vapid", json(schema::vapid_record(base64url_encode(key.public_point()),
                                                      base64url_encode(key.private_scalar().value())))}};
  for (const char* name : {"phone", "old"}) {
    const auto s = push.subscribe(name);
    branch["_devices"][std::string("dev-") + name] =
        json(schema::device_record(name, {true, false, false}, schema::subscription_text(s.endpoint, s.p256dh, s.auth)));
  }
  // Makes the service report this subscription as gone, so the two devices differ in nothing but
  // their name and this answer.
  push.answer("old", PushAnswer::Gone);
  db->put_data({{"sessions", {{uid, branch}}}});
  auto sent = remote({"notify-test"});
  // One device reached is enough for success; the one that is gone is reported on stdout and does
  // not change the exit code.
  EXPECT_EQ(sent.exit_code, 0) << sent.out << sent.err;
  EXPECT_TRUE(contains(sent.out, "phone (" + push.origin() + "): sent")) << sent.out;
  EXPECT_TRUE(contains(sent.out, "old (" + push.origin() + "): its subscription is gone")) << sent.out;
  // The lines above name a device's service by its origin; the path after it identifies the
  // subscription and has to stay out of both streams.
  EXPECT_FALSE(contains(sent.out + sent.err, "/push/")) << "an endpoint's secret part was shown";
  const auto got = push.received("phone");
  ASSERT_EQ(got.size(), 1u);
  // Reads the decrypted payload, so this also shows that the message was encrypted for the keys of
  // this subscription.
  EXPECT_EQ(json::parse(got[0].plain)["kind"], "test");
  EXPECT_EQ(got[0].vapid_key, base64url_encode(key.public_point()));
  EXPECT_TRUE(push.problems().empty());
  // Read through get_data because the local variable `branch` hides the fixture's function of that
  // name in this test.
  const json left = db->get_data()["sessions"][uid]["_devices"];
  EXPECT_TRUE(left.contains("dev-phone"));
  EXPECT_FALSE(left.contains("dev-old")) << left.dump();
}

}  // namespace
}  // namespace farwick
