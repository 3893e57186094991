// The session store's readers over real files: lenient to every kind of bad line, reading from the
// end for the history, confirming the folder of each listed session, and telling a session in use.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "daemon/sessions/cli_session_store.hpp"
#include "daemon/sessions/session_history.hpp"
#include "daemon/sessions/terminal_use.hpp"
#include "daemon/sessions/transcript_line.hpp"
#include "daemon/sessions/transcript_summary.hpp"
#include "daemon/sessions/transcript_tail.hpp"
#include "support/child.hpp"
#include "support/sandbox.hpp"

namespace farwick::sessions {
namespace {

using nlohmann::json;
using Kind = HistoryTurn::Kind;
namespace fs = std::filesystem;

// The tests climb from one transcript line to a whole store: parsing a line, walking a file's
// lines backwards, paging turns, summing up a file, listing a folder's sessions, and judging
// whether a program is using one. Most transcripts are built by line_of and its two wrappers and
// put in a Sandbox by write_file; one test has a Python script write a long one instead. Lines
// that are cut, mistyped or overlong are mixed in with good ones, because a reader has to pass
// over them without losing its place or its count.
const std::string kDouble = FARWICK_SOURCE_DIR "/tests/support/claude_double.py";

// Returns one JSON line without its newline, so callers append it. Line breaks inside the content
// come out of dump() escaped, which keeps a two-line prompt on one physical line. Content is any
// JSON value, so a test can also pass a list of blocks or a wrong type such as 42.
std::string line_of(const std::string& type, json content, json extra = json::object()) {
  json l = {{"parentUuid", nullptr}, {"isSidechain", false}, {"type", type},
            {"message", {{"role", type}, {"content", std::move(content)}}},
            {"timestamp", "2027-01-04T10:00:00.000Z"}, {"cwd", "/work/proj"}, {"sessionId", "s"}};
  // Runs after the defaults are set, so an extra key replaces a default (isSidechain) as well as
  // adding a new one (isMeta).
  for (auto& [k, v] : extra.items()) l[k] = v;
  return l.dump();
}
std::string prompt_line(const std::string& text) { return line_of("user", text); }
// The explicit array keeps the single text block wrapped in a list; with bare braces nlohmann
// would have to infer whether an array or an object is meant.
std::string answer_line(const std::string& text) { return line_of("assistant", json::array({{{"type", "text"}, {"text", text}}})); }

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream truncates an existing file and closes at the end of the statement, so the
  // text is on disk before a reader opens it. Binary mode keeps byte counts equal to text.size(),
  // which the summary test compares with.
  std::ofstream(p, std::ios::binary) << text;
}

// Two outcomes are kept apart: a line that is not a JSON object with a string type gives no value
// at all, while a well-formed line with nothing to show gives a value with no turns. Wrong types
// below the top level fall in the second group.
TEST(TranscriptLine, ShowsOnlyWhatAPersonSaw) {
  // The command has two lines, and the expected turn "Ran: npm test" holds just the first.
  const json tool_use = {{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", {{"command", "npm test\nmore"}}}};
  const json edit = {{"type", "tool_use"}, {"name", "Edit"}, {"input", {{"file_path", "src/app.ts"}}}};
  // The input is a number where an object is usual; the turn still appears, built from the tool's
  // name alone.
  const json odd_tool = {{"type", "tool_use"}, {"name", "Frobnicate"}, {"input", 7}};
  const json image = {{"type", "image"}, {"source", {{"type", "base64"}, {"data", "AAAA"}}}};
  struct Case {
    std::string name, line;
    bool parsed;
    std::vector<std::pair<Kind, std::string>> turns;
  };
  const std::vector<Case> cases = {
      {"a typed prompt", prompt_line("  Fix the build  "), true, {{Kind::Prompt, "Fix the build"}}},
      {"a prompt with a picture", line_of("user", json::array({{{"type", "text"}, {"text", "Look"}}, image})), true,
       {{Kind::Prompt, "Look\n[picture]"}}},
      {"tool results are the CLI's", line_of("user", json::array({{{"type", "tool_result"}, {"content", "x"}}})), true, {}},
      {"a subagent's prompt", line_of("user", "sub", {{"isSidechain", true}}), true, {}},
      {"the CLI's own notes", line_of("user", "Caveat", {{"isMeta", true}}), true, {}},
      {"the summary of a compacted session", line_of("user", "This session is being continued", {{"isCompactSummary", true}}), true, {}},
      {"a mistyped flag is no flag", line_of("user", "Typed", {{"isCompactSummary", "yes"}}), true, {{Kind::Prompt, "Typed"}}},
      {"text and tool steps in order",
       line_of("assistant", json::array({{{"type", "thinking"}, {"thinking", "hm"}}, {{"type", "text"}, {"text", "I'll run it"}},
                                         tool_use, edit, odd_tool, {{"type", "text"}, {"text", "Done"}}})),
       true,
       {{Kind::Answer, "I'll run it"}, {Kind::Tool, "Ran: npm test"}, {Kind::Tool, "Edited: src/app.ts"},
        {Kind::Tool, "Used Frobnicate"}, {Kind::Answer, "Done"}}},
      {"an unknown type", R"({"type":"teleport","message":{"content":"x"}})", true, {}},
      {"a mistyped content", line_of("user", 42), true, {}},
      {"a mistyped message", R"({"type":"user","message":"hi"})", true, {}},
      {"mistyped blocks", line_of("assistant", json::array({1, "two", {{"type", 3}}, {{"type", "text"}, {"text", 4}}})), true, {}},
      {"a mistyped type", R"({"type":7,"message":{"content":"x"}})", false, {}},
      {"not an object", R"(["user"])", false, {}},
      {"not JSON", "{\"type\":\"user\",\"message\":{\"content\":\"cut", false, {}},
      {"not UTF-8", std::string("{\"type\":\"user\",\"message\":{\"content\":\"\xff\"}}"), false, {}},
      {"empty", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_transcript_line(c.line);
    ASSERT_EQ(parsed.has_value(), c.parsed);
    // A rejected line has no turns to look at, and the assertion above has already checked that
    // the rejection was expected.
    if (!parsed) continue;
    std::vector<std::pair<Kind, std::string>> got;
    for (const auto& t : parsed->turns) got.emplace_back(t.kind, t.text);
    EXPECT_EQ(got, c.turns);
  }
  // The line break in the custom title becomes a space, so a title stays on one line.
  EXPECT_EQ(parse_transcript_line(R"({"type":"custom-title","customTitle":"Named\nat the desk"})")->custom_title,
            "Named");
  // The title ends at the first line break and is then cut to 80 characters: 100 x's and a second
  // line give 80 x's.
  EXPECT_EQ(title_of_prompt(std::string(100, 'x') + "\nsecond"), std::string(80, 'x'));
}

TEST(TranscriptTail, GivesLinesBackwardsAndPassesOverOverlongOnes) {
  testing::Sandbox box;
  const fs::path file = box.root() / "t.jsonl";
  // Lines longer than the reader's chunk, one longer than the limit, empty lines, and a cut end.
  const std::string big(200 * 1024, 'b');
  // At 3 MiB this is over the 1 MiB limit given to previous(), so it is left out of the result,
  // while the 200 KiB line is within the limit and must come back whole.
  const std::string huge(3 * 1024 * 1024, 'h');
  write_file(file, "first\n" + big + "\n\n" + huge + "\nlast\ncut-in-the-mid");
  auto tail = TranscriptTail::open(file).value();
  std::vector<std::string> got;
  for (;;) {
    // The answer has two layers: the result says whether reading worked, and the optional inside
    // it is empty once the start of the file is reached. The loop ends on the second and treats
    // the first as a test failure.
    auto line = tail.previous(1024 * 1024);
    ASSERT_TRUE(line.ok());
    if (!*line) break;
    got.emplace_back(**line);
  }
  // The fragment after the last newline comes first, as a line like the others; rejecting it is
  // left to the parser. The empty line and the overlong one leave no entry.
  EXPECT_EQ(got, (std::vector<std::string>{"cut-in-the-mid", "last", big, "first"}));
  // Having given out the first line, the reader stands at byte 0, so nothing before it was left
  // unread.
  EXPECT_EQ(tail.offset(), 0u);
  EXPECT_EQ(TranscriptTail::open(box.root() / "missing").kind(), ErrorKind::Io);
}

// Forty rounds give 80 visible turns. The last page holds prompts 11 to 40 with their answers, 60
// turns, and the earlier page the other 20, so a turn lost or repeated at the border changes a
// count or an end text.
TEST(SessionHistory, PagesOfThirtyPromptsFromTheEndEachTurnOnce) {
  testing::Sandbox box;
  const fs::path file = box.root() / "s.jsonl";
  std::string text;
  for (int i = 1; i <= 40; ++i) {
    text += prompt_line("prompt " + std::to_string(i)) + "\n";
    text += line_of("user", json::array({{{"type", "tool_result"}, {"content", std::string(1000, 'r')}}})) + "\n";
    // This 10 MiB prompt must not count towards the page: if it did, thirty prompts back from the
    // end would begin at prompt 12 instead of 11.
    if (i == 20) text += "{\"type\":\"user\",\"message\":{\"content\":\"" + std::string(10 * 1024 * 1024, 'x') + "\"}}\n";
    if (i == 25) text += "not json at all\n{\"type\":\"cost-state\",\"totalCostUSD\":1}\n";
    text += answer_line("answer " + std::to_string(i)) + "\n";
  }
  text += "{\"type\":\"user\",\"message\":{\"content\":\"cut in the mid";  // the CLI is writing it
  write_file(file, text);

  auto last = read_history(file).value();
  ASSERT_EQ(last.turns.size(), 60u);
  EXPECT_EQ(last.turns.front().text, "prompt 11");
  EXPECT_EQ(last.turns.front().kind, Kind::Prompt);
  EXPECT_EQ(last.turns.back().text, "answer 40");
  EXPECT_EQ(last.turns.back().at, "2027-01-04T10:00:00.000Z");
  ASSERT_TRUE(last.earlier);
  // The position handed back by the first page is where the second one starts reading backwards.
  // The page size is spelled out just to reach the third argument.
  auto earlier = read_history(file, kHistoryPrompts, last.earlier).value();
  ASSERT_EQ(earlier.turns.size(), 20u);
  EXPECT_EQ(earlier.turns.front().text, "prompt 1");
  EXPECT_EQ(earlier.turns.back().text, "answer 10");
  // No further position means the start of the file was reached, so a caller can stop paging here.
  EXPECT_FALSE(earlier.earlier);
}

TEST(TranscriptSummary, TitleAndPromptCountGrowWithTheFile) {
  testing::Sandbox box;
  const fs::path file = box.root() / "s.jsonl";
  // Six complete lines of which one counts as a prompt: the tool result, the subagent's line and
  // the 400 KiB prompt are all left out of the count.
  const std::string first = R"({"type":"queue-operation","operation":"enqueue"})" "\n" + prompt_line("Fix the login page\nand more") +
                            "\n" + line_of("user", json::array({{{"type", "tool_result"}, {"content", "x"}}})) + "\n" +
                            line_of("user", "a subagent", {{"isSidechain", true}}) + "\n" + answer_line("ok") + "\n" +
                            "{\"type\":\"user\",\"message\":{\"content\":\"" + std::string(400 * 1024, 'p') + "\"}}\n";
  write_file(file, first + "{\"type\":\"user\",\"mess");
  auto partial = summarize_transcript(file).value();
  EXPECT_EQ(partial.title(), "Fix the login page");
  EXPECT_EQ(partial.prompts, 1u);
  EXPECT_EQ(partial.cwd, "/work/proj");
  // The scan position stops after the last complete line, before the half-written one. That line
  // is then read in full on a later pass instead of being skipped or counted twice.
  EXPECT_EQ(partial.scanned, first.size());

  const std::string rest = prompt_line("second") + "\n" + R"({"type":"custom-title","customTitle":"Login work"})" + "\n";
  write_file(file, first + rest);
  // Passing the earlier summary continues from its scan position; the result must equal a summary
  // made from the whole file, in every field that the comparison covers.
  auto grown = summarize_transcript(file, partial).value();
  auto whole = summarize_transcript(file).value();
  EXPECT_EQ(grown, whole);
  // A custom title takes precedence over the first prompt, even though it comes later in the file.
  EXPECT_EQ(whole.title(), "Login work");
  EXPECT_EQ(whole.prompts, 2u);
  EXPECT_EQ(summarize_transcript_text(first + rest), whole);
}

TEST(SessionLister, ListsTheNewestOfTheFolderAndConfirmsItsLines) {
  testing::Sandbox box;
  const fs::path config = box.root() / "config";
  // Slash, dot, underscore and space all turn into a dash, so a folder name cannot be turned back
  // into the path it came from.
  EXPECT_EQ(store_folder_name("/srv/work/my.proj_x y"), "-srv-work-my-proj-x-y");
  // "/w/a.b" and "/w/a-b" share a store folder: the lines tell them apart.
  const fs::path folder = config / "projects" / "-w-a-b";
  // The number decides the id, the title and the age of a session together, so an expected title
  // also tells which file was picked.
  auto session = [&](int n, const std::string& cwd) {
    char id[40];
    // The id is 36 characters, which with the ending NUL fits the 40-byte buffer.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    const fs::path f = folder / (std::string(id) + ".jsonl");
    json l = json::parse(prompt_line("task " + std::to_string(n)));
    l["cwd"] = cwd;
    write_file(f, l.dump() + "\n");
    // Times are set by hand, 100 hours back plus n minutes, so a higher number is newer however
    // fast the files are written.
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(100) + std::chrono::minutes(n);
    // Has to follow the write, which would otherwise set the time to now.
    fs::last_write_time(f, when);
    return std::string(id);
  };
  // The six multiples of ten belong to "/w/a-b" and the other 54 to "/w/a.b".
  for (int n = 1; n <= 60; ++n) session(n, n % 10 == 0 ? "/w/a-b" : "/w/a.b");
  // This file and the next keep their fresh write time, so they are the newest in the folder. A
  // lister that took them for sessions would not have task 59 in front.
  write_file(folder / "not-a-session.jsonl", prompt_line("x"));
  write_file(folder / "00000000-0000-4000-8000-999999999999.jsonl", "garbage\n");

  SessionLister lister;
  auto listed = lister.list(config, "/w/a.b");
  // Of the 54 matching sessions 50 are listed. The limit therefore applies after the folder check;
  // taking the 50 newest files first would leave fewer, since some belong to the other folder.
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed.front().title, "task 59");
  EXPECT_EQ(listed.front().prompts, 1u);
  for (const auto& e : listed) EXPECT_NE(e.title, "task 50");
  auto other = lister.list(config, "/w/a-b");
  ASSERT_EQ(other.size(), 6u);
  EXPECT_EQ(other.front().title, "task 60");
  EXPECT_TRUE(lister.list(config, "/nowhere").empty());

  const std::string id = listed.front().id;
  EXPECT_TRUE(lister.find(config, "/w/a.b", id));
  // The file exists in the shared store folder, but its lines name the other path, so looking it
  // up from here finds nothing.
  EXPECT_FALSE(lister.find(config, "/w/a-b", id));
  EXPECT_FALSE(lister.find(config, "/w/a.b", "../../etc/passwd"));
  // A session that grew is read again for what it gained.
  std::ofstream(listed.front().file, std::ios::app) << json::parse(prompt_line("more")).dump() << "\n";
  // One prompt from the listing plus the appended one. The appended line names "/work/proj" as its
  // folder, yet the session is still found under "/w/a.b".
  EXPECT_EQ(lister.find(config, "/w/a.b", id)->prompts, 2u);
}

TEST(SessionHistory, TranscriptOfTheDoubleWithToolStepsSidechainsAndPictures) {
  testing::Sandbox box;
  const fs::path work = box.root() / "proj";
  fs::create_directories(work);
  // HOME points into the sandbox, so the script's transcript lands where the lister looks below.
  // The prompt holds a real line break, which the single quotes carry through the shell.
  const std::string cmd = "cd '" + work.string() + "' && HOME='" + box.home().string() +
                          "' CLAUDE_DOUBLE_TRANSCRIPT=1 CLAUDE_DOUBLE_STEPS=2 CLAUDE_DOUBLE_HISTORY_LINES=100000 "
                          "python3 '" + kDouble + "' -p -n 'Desk work' -- 'the last prompt\nattach-image' >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  SessionLister lister;
  auto listed = lister.list(box.home() / ".claude", work.string());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].title, "Desk work");
  // Far more prompts than fit a page, so the checks below also show that a page stays at 30 in a
  // long file.
  EXPECT_GT(listed[0].prompts, 12000u);
  auto page = read_history(listed[0].file).value();
  ASSERT_FALSE(page.turns.empty());
  std::size_t prompts = 0;
  for (const auto& t : page.turns) {
    prompts += t.kind == Kind::Prompt;
    EXPECT_EQ(t.text.find("subagent"), std::string::npos) << t.text;
  }
  EXPECT_EQ(prompts, 30u);
  EXPECT_TRUE(page.earlier);
  const auto& end = page.turns;
  // Guards the subtractions below, which would wrap around on a shorter list because sizes are
  // unsigned.
  ASSERT_GE(end.size(), 4u);
  EXPECT_EQ(end[end.size() - 4].text, "the last prompt\n[picture]");
  EXPECT_EQ(end[end.size() - 3].text, "Ran: npm test");
  EXPECT_EQ(end[end.size() - 2].text, "Edited: src/app.ts");
  EXPECT_EQ(end.back().kind, Kind::Answer);
}

TEST(TerminalUse, TellsASessionInUseByTheProgramsInItsFolder) {
  const auto now = std::chrono::system_clock::now();
  const std::string id = "11111111-2222-4333-8444-555555555555";
  const std::string other = "99999999-2222-4333-8444-555555555555";
  struct Case {
    std::string name;
    // An empty list means the processes were looked at and none runs; no list means they could not
    // be seen. Only the second falls back on how recently the session was written: 1 minute counts
    // as in use, 5 minutes does not.
    std::optional<std::vector<CliProcess>> running;
    // Decides the case of a program started without a session id, which is taken to be writing the
    // newest session of its folder.
    bool newest;
    std::chrono::minutes age;
    bool in_use;
  };
  const std::vector<Case> cases = {
      {"nothing runs", std::vector<CliProcess>{}, true, std::chrono::minutes(0), false},
      {"resumed by id", std::vector<CliProcess>{{1, "/p", {"claude", "--resume", id}}}, false, std::chrono::minutes(60), true},
      {"a fresh one writes the newest", std::vector<CliProcess>{{1, "/p", {"claude"}}}, true, std::chrono::minutes(60), true},
      {"a fresh one, an older session", std::vector<CliProcess>{{1, "/p", {"claude"}}}, false, std::chrono::minutes(0), false},
      {"another session resumed", std::vector<CliProcess>{{1, "/p", {"claude", "-r", other}}}, true, std::chrono::minutes(0), false},
      {"another folder", std::vector<CliProcess>{{1, "/q", {"claude", "--resume", id}}}, true, std::chrono::minutes(0), false},
      {"unseen processes, just written", std::nullopt, false, std::chrono::minutes(1), true},
      {"unseen processes, quiet", std::nullopt, true, std::chrono::minutes(5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One fixed time is used for both the age and the comparison, so a slow run cannot move a case
    // across the limit.
    EXPECT_EQ(looks_in_use(c.running, {"/p", id, c.newest, now - c.age}, now), c.in_use);
  }
  EXPECT_TRUE(is_cli_command({"/usr/bin/node", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js"}));
  EXPECT_TRUE(is_cli_command({"/home/me/.local/bin/claude", "--resume", id}));
  // The name inside another program's argument is not enough.
  EXPECT_FALSE(is_cli_command({"vim", "notes-about-claude.txt"}));
}

TEST(TerminalUse, SeesAClaudeRunningInAFolderButNotItsOwnChildren) {
  testing::Sandbox box;
  const fs::path work = box.root() / "proj";
  fs::create_directories(work);
  const fs::path program = box.root() / "claude";
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms(0755));
  // An unreadable process list counts as not found, so the final expectation also needs the list
  // to be readable.
  auto found = [&] {
    auto running = foreign_cli_processes();
    if (!running) return false;
    for (const auto& p : *running) {
      if (p.cwd == work.string()) return true;
    }
    return false;
  };
  {
    // Started by this process itself: one of ours, not a terminal's.
    testing::ChildOptions started;
    started.argv = {program.string(), "300"};
    started.cwd = work.string();
    testing::Child own(started);
    // Until the child has replaced itself with the copied program it is still running the test's
    // own binary, and the check below would pass without testing anything.
    ASSERT_TRUE(testing::wait_for([&] { return fs::read_symlink("/proc/" + std::to_string(own.pid()) + "/exe") == program; }));
    EXPECT_FALSE(found());
  }
  // Started by a shell, as a terminal does.
  testing::ChildOptions by_shell;
  // The trailing "; true" gives the shell something left to do, so it stays as the parent instead
  // of replacing itself with the program, which would then be a direct child of this test.
  by_shell.argv = {"/bin/sh", "-c", "'" + program.string() + "' 300; true"};
  by_shell.cwd = work.string();
  testing::Child shell(by_shell);
  EXPECT_TRUE(testing::wait_for(found));
}

}  // namespace
}  // namespace farwick::sessions
