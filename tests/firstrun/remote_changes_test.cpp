// farwick-remote's `send` summary of what a run changed and `changes KEY [FILE]`, against the real
// farwick relay (the CLI double changing files in a git work tree), the Authentication emulator and
// the database stand-in.
#include <gtest/gtest.h>

#include "daemon/prompts/answer_texts.hpp"
#include "firstrun/remote_fixture.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using namespace std::chrono_literals;

class RemoteChanges : public RemoteProgramSuite {
 protected:
  void make_work_tree() {
    const auto work = box.root() / "work";
    box.write(work / "a.txt", "one\n");
    box.write(work / "b.txt", "two\n");
    const std::string cmd = "cd '" + work.string() +
                            "' && git init -q && git add -A && git -c user.name=t -c user.email=t@example.com commit -qm start";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
};

TEST_F(RemoteChanges, SendSaysWhatChangedAndChangesPrintsTheDiff) {
  make_work_tree();
  start_relay_with_double({});
  ASSERT_TRUE(wait_until([&] { return branch().is_object() && branch().contains("_computers"); }, 60s));

  auto sent = remote({"send", "--timeout", "120",
                      "Edit them\nchange-files [[\"append\",\"a.txt\",\"more\\n\"],[\"write\",\"new.txt\",\"x\\ny\\n\"]]"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  const std::string key = conversation_named_in(sent.err);
  ASSERT_FALSE(key.empty()) << sent.err;
  EXPECT_EQ(sent.out.find("files changed"), std::string::npos) << "stdout holds the answer alone";
  EXPECT_NE(sent.err.find("farwick-remote: 2 files changed +3 \u22120 (farwick-remote changes " + key + ")\n"),
            std::string::npos)
      << sent.err;

  auto all = remote({"changes", key});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_NE(all.out.find("+++ b/a.txt\n@@ -1 +1,2 @@\n one\n+more\n"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("+++ b/new.txt"), std::string::npos) << all.out;
  auto one = remote({"changes", key, "new.txt"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  EXPECT_NE(one.out.find("+x\n+y\n"), std::string::npos) << one.out;
  EXPECT_EQ(one.out.find("a.txt"), std::string::npos) << one.out;
  auto untouched = remote({"changes", key, "b.txt"});
  EXPECT_EQ(untouched.exit_code, 1);
  EXPECT_NE(untouched.err.find(kDiffFileUnchanged), std::string::npos) << untouched.err;
  // Each request was removed once read.
  EXPECT_FALSE(branch().contains("_sessionRequests")) << branch()["_sessionRequests"].dump();

  // A conversation whose runs changed nothing has no diff to ask for; a command without a key is usage.
  auto quiet = remote({"send", "--timeout", "120", "Only look"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.err.find("changed"), std::string::npos) << quiet.err;
  const std::string quiet_key = conversation_named_in(quiet.err);
  auto none = remote({"changes", quiet_key});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("no run of conversation " + quiet_key + " changed any file"), std::string::npos) << none.err;
  EXPECT_EQ(remote({"changes"}).exit_code, 2);
}

// Outside git the files the run wrote are printed from the answer itself: there is no diff to ask for.
TEST_F(RemoteChanges, OutsideGitChangesListsTheWrittenFiles) {
  start_relay_with_double({{"CLAUDE_DOUBLE_APPLY_EDITS", "1"}});
  ASSERT_TRUE(wait_until([&] { return branch().is_object() && branch().contains("_computers"); }, 60s));
  auto sent = remote({"send", "--timeout", "120",
                      "Write it\nuse-tool Write {\"file_path\": \"notes\\u001b[2J.txt\", \"content\": \"1234\"}"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_NE(sent.err.find("farwick-remote: 1 file written"), std::string::npos) << sent.err;
  const std::string key = conversation_named_in(sent.err);
  auto listed = remote({"changes", key});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, "notes[2J.txt  4 bytes\n") << "the escape character is not printed";
  EXPECT_NE(listed.err.find("not in a git work tree"), std::string::npos) << listed.err;
  EXPECT_FALSE(branch().contains("_sessionRequests"));
}

}  // namespace
}  // namespace farwick
