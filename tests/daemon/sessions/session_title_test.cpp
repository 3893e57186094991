// Naming a session after its run, as `-n` would have named it: the lines the CLI itself writes,
// appended to real transcript files in every state a run can leave them, never into a file that
// is not the store's, and never while a `claude` in a terminal may be writing it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "daemon/sessions/cli_session_store.hpp"
#include "daemon/sessions/session_title.hpp"
#include "daemon/sessions/terminal_use.hpp"
#include "daemon/sessions/transcript_summary.hpp"
#include "support/child.hpp"
#include "support/sandbox.hpp"

namespace farwick::sessions {
namespace {

namespace fs = std::filesystem;

// Used both as the transcript's file name, with .jsonl after it, and as the sessionId inside its
// lines.
const std::string kId = "0b7f4c1e-5d2a-4e3b-9c8d-7a6b5c4d3e2f";

// Gives one user prompt as a JSON line without its newline, so a case can end the line properly or
// cut it short.
std::string prompt_line(const std::string& text, const std::string& cwd = "/work/proj") {
  return nlohmann::json{{"type", "user"}, {"isSidechain", false}, {"message", {{"role", "user"}, {"content", text}}},
                        {"cwd", cwd}, {"sessionId", kId}}
      .dump();
}

TEST(SessionTitle, TheLinesTheCliWritesForDashN) {
  // As the real CLI 2.1.328 wrote them for `-n 'Named Title'` (its field order, no spaces).
  EXPECT_EQ(session_title_lines(kId, "Named Title"),
            "{\"type\":\"custom-title\",\"customTitle\":\"Named Title\",\"sessionId\":\"" + kId + "\"}\n"
            "{\"type\":\"agent-name\",\"agentName\":\"Named Title\",\"sessionId\":\"" + kId + "\"}\n");
}

TEST(SessionTitle, AppendsToEveryStateARunLeavesAndTheReaderTakesTheLastName) {
  struct Case {
    // Shown in the trace when a check in the loop fails.
    std::string name;
    std::string before;  // the transcript as the run left it
    std::string title;
    // How many prompts the reader should find. In the cut case it is 1, not 2: the unfinished
    // second line does not count.
    std::size_t prompts;
  };
  // The cut case keeps 40 characters of its second prompt, which leaves broken JSON with no
  // newline. Its title holds quotes, a backslash and multi-byte characters, so it must survive
  // being escaped on writing and read back. The last case already has a title, and the later one
  // has to win.
  const std::vector<Case> cases = {
      {"whole lines", prompt_line("first") + "\n", "Tidy the parser", 1},
      {"cut in the middle of a line", prompt_line("first") + "\n" + prompt_line("second").substr(0, 40),
       "Named \"quoted\" é😀 \\ back", 1},
      {"empty", "", "Plain", 0},
      {"named before (a fork's copied title)",
       prompt_line("first") + "\n" + session_title_lines(kId, "Desk title"), "Desk title (phone)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Sandbox box;
    const fs::path file = box.root() / "store" / (kId + ".jsonl");
    fs::create_directories(file.parent_path());
    box.write(file, c.before, 0600);
    ASSERT_TRUE(append_session_title(file, kId, c.title).ok());
    const std::string after = box.read(file).value_or("");
    // rfind from position 0 finds only a match at the very start, so this asks whether the old
    // bytes are still the beginning of the file.
    ASSERT_EQ(after.rfind(c.before, 0), 0u) << "what was there stays";
    const std::string added = after.substr(c.before.size());
    // When the file ends in the middle of a line, a newline must come first; without it the first
    // title line would join the broken one and be lost with it. An empty file needs none.
    const bool cut = !c.before.empty() && c.before.back() != '\n';
    EXPECT_EQ(added, (cut ? "\n" : "") + session_title_lines(kId, c.title));
    const auto summary = summarize_transcript(file);
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary->custom_title, c.title);
    EXPECT_EQ(summary->prompts, c.prompts);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600)) << "the mode the CLI gave it";
  }
}

TEST(SessionTitle, LeavesAloneWhatIsNotTheStoresTranscript) {
  testing::Sandbox box;
  const fs::path store = box.root() / "store";
  fs::create_directories(store);
  const fs::path elsewhere = box.root() / "elsewhere.jsonl";
  box.write(elsewhere, prompt_line("x") + "\n", 0600);

  const fs::path missing = store / "missing.jsonl";
  EXPECT_EQ(append_session_title(missing, kId, "T").kind(), ErrorKind::Io);
  EXPECT_FALSE(fs::exists(missing)) << "never created";

  // The target is an ordinary file with a valid line, so the link itself is the only thing left to
  // refuse.
  const fs::path link = store / "link.jsonl";
  fs::create_symlink(elsewhere, link);
  EXPECT_FALSE(append_session_title(link, kId, "T").ok());
  EXPECT_EQ(box.read(elsewhere), prompt_line("x") + "\n") << "never followed";

  // Another user's file in the store (tests run as root: chown makes one).
  const fs::path foreign = store / "foreign.jsonl";
  box.write(foreign, prompt_line("x") + "\n", 0600);
  // Giving a file to another user needs root, so the test stops here when run without it.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  // The title contains "Secret" so that the error text can be searched for it.
  const auto refused = append_session_title(foreign, kId, "Secret first line");
  EXPECT_EQ(refused.kind(), ErrorKind::Refused);
  EXPECT_EQ(refused.error().find("Secret"), std::string::npos) << "the name is prompt text";
  EXPECT_EQ(box.read(foreign), prompt_line("x") + "\n");
}

TEST(SessionTitle, NamesASessionOnlyWhenNoTerminalMayBeWritingIt) {
  testing::Sandbox box;
  const fs::path work = box.root() / "proj";
  fs::create_directories(work);
  const fs::path config = box.root() / "config";
  // The path is built by hand as the store lays it out: a folder named after the working folder,
  // then the session's id. name_session gets only the config folder, working folder and id, and
  // must arrive at the same file.
  const fs::path file = config / "projects" / store_folder_name(work.string()) / (kId + ".jsonl");
  fs::create_directories(file.parent_path());
  const std::string before = prompt_line("first", work.string()) + "\n";
  box.write(file, before, 0600);

  // A value of false means there was nothing to do, which is different from an error.
  EXPECT_EQ(name_session(config, work.string(), kId, "").value(), false) << "no name, nothing written";
  const std::string gone = "11111111-2222-4333-8444-555555555555";
  EXPECT_EQ(name_session(config, work.string(), gone, "T").value(), false) << "the CLI never started it";
  EXPECT_FALSE(fs::exists(file.parent_path() / (gone + ".jsonl")));
  // This is not an id at all, so it is an error, where the well-formed but unknown id above only
  // gave false.
  EXPECT_EQ(name_session(config, work.string(), "../../etc/passwd", "T").kind(), ErrorKind::Invalid);

  // A `claude` started by a shell in the folder, as in a terminal, with these arguments: whether it
  // may be writing the session (the folder's newest) decides.
  const fs::path program = box.root() / "bin" / "claude";
  box.write(program, "#!/usr/bin/env python3\nimport time\ntime.sleep(300)\n", 0755);
  struct Case {
    std::string args;
    bool named;
  };
  // Naming the id claims this session outright. "-c" and a bare "--resume" do not say which
  // session they take, and this one is the folder's newest, so both must block. No arguments, or
  // another session's id, leave it free.
  const Case cases[] = {{"--resume " + kId, false}, {"-c", false}, {"--resume", false}, {"", true},
                        {"--resume 11111111-2222-4333-8444-555555555555", true}};
  // Grows by a "+" in each round, "First+" then "First++", so a title left by an earlier round
  // cannot pass for the new one.
  std::string title = "First";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string had = box.read(file).value_or("");
    {
      // Declared inside the block so that the process ends with it, before the wait that follows.
      testing::ChildOptions terminal;
      terminal.argv = {"/bin/sh", "-c", "'" + program.string() + "' " + c.args + "; true"};
      terminal.cwd = work.string();
      testing::Child at_the_desk(terminal);
      // name_session must not run before the process can be seen, or the blocking cases would find
      // no terminal and write.
      ASSERT_TRUE(testing::wait_for([&] {
        auto running = foreign_cli_processes();
        return running && std::any_of(running->begin(), running->end(), [&](const auto& p) { return p.cwd == work.string(); });
      }));
      title.append("+");
      const auto named = name_session(config, work.string(), kId, title);
      if (c.named) {
        EXPECT_EQ(named.value(), true);
        EXPECT_EQ(summarize_transcript(file).value().custom_title, title);
      } else {
        EXPECT_EQ(named.kind(), ErrorKind::Refused);
        EXPECT_EQ(box.read(file), had) << "two programs never append to one file";
      }
    }
    // Waits for the process to be gone: otherwise the next round could take it for its own and be
    // judged by the wrong arguments.
    ASSERT_TRUE(testing::wait_for([&] {
      auto running = foreign_cli_processes();
      return running && std::none_of(running->begin(), running->end(), [&](const auto& p) { return p.cwd == work.string(); });
    }));
  }
  EXPECT_EQ(name_session(config, work.string(), kId, "After").value(), true);
  SessionLister lister;
  // The lister has to show the last of several names. If it found no session, the default entry
  // would give a title that is not "After".
  EXPECT_EQ(lister.find(config, work.string(), kId).value_or(SessionEntry{}).title, "After");
  // After three namings the first prompt still opens the file, since names are only ever added at
  // the end.
  EXPECT_EQ(box.read(file).value_or("").rfind(before, 0), 0u);
}

}  // namespace
}  // namespace farwick::sessions
