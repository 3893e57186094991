// Outside git, what a run wrote comes from its file tools' uses on the CLI's stream: which uses
// count, and how their paths and sizes are listed.
#include <gtest/gtest.h>

#include "daemon/changes/written_files.hpp"
#include "daemon/cli/stream_reader.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

namespace s = schema;

// Builds stream lines for CliStreamReader and checks which files it reports as written, then
// checks how written_files_record turns such a list into a change record. A use and its result are
// tied together by the id alone, so both helpers must be given the same one. The input is spliced
// in as it stands and has to be valid JSON.
std::string tool_use(const std::string& id, const std::string& name, const std::string& input) {
  return R"({"type":"assistant","message":{"id":"m)" + id + R"(","content":[{"type":"tool_use","id":")" + id +
         R"(","name":")" + name + R"(","input":)" + input + "}]}}\n";
}
std::string result(const std::string& id, bool error) {
  return R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
         R"(","content":"x","is_error":)" + (error ? "true" : "false") + "}]}}\n";
}

// A failed use (t2) is dropped, but a use without a result (t4, t5) counts. The file denied at t2
// is written at t8 and so comes last, while a.txt, written twice, is listed once. Bash, Read and
// an empty path add nothing.
TEST(WrittenFiles, TheFileToolsUsesThatDidNotFail) {
  CliStreamReader reader;
  const std::string stream = tool_use("t1", "Write", R"({"file_path":"a.txt","content":"x"})") + result("t1", false) +
                             tool_use("t2", "Edit", R"({"file_path":"denied.txt"})") + result("t2", true) +
                             tool_use("t3", "Bash", R"({"command":"echo > b.txt"})") +
                             tool_use("t4", "NotebookEdit", R"({"notebook_path":"n.ipynb"})") +
                             tool_use("t5", "MultiEdit", R"({"file_path":"a.txt"})") +
                             tool_use("t6", "Write", R"({"file_path":""})") + tool_use("t7", "Read", R"({"file_path":"r.txt"})") +
                             tool_use("t8", "Edit", R"({"file_path":"denied.txt"})") + result("t8", false);
  ASSERT_TRUE(reader.feed(stream));
  EXPECT_EQ(reader.written_files(), (std::vector<std::string>{"a.txt", "n.ipynb", "denied.txt"}));
}

TEST(WrittenFiles, PathsInsideTheProjectAreRelativeOthersAbsoluteWithSizes) {
  testing::Sandbox box;
  const auto project = box.root() / "proj";
  box.write(project / "src" / "app.ts", "12345");
  box.write(box.root() / "other" / "x.conf", "abc");
  std::filesystem::create_directories(project / "folder");
  // Seven names come down to three rows: the first three are one file, the next two another, the
  // missing file is kept as deleted, and the folder is left out.
  const std::vector<std::string> named = {
      "src/app.ts", (project / "src" / "app.ts").string(), "./src/../src/app.ts",  // one file, three ways
      (box.root() / "other" / "x.conf").string(), "../other/x.conf",               // outside: absolute
      "gone.txt", "folder"};                                                        // removed; a folder
  const auto record = written_files_record(named, project.string(), 200);
  EXPECT_FALSE(record.git);
  struct Row {
    std::string path;
    const char* kind;
    std::int64_t size;
  };
  // The rows are in path order, not in the order named; a deleted file has size -1.
  const std::vector<Row> want = {{(box.root() / "other" / "x.conf").string(), s::kChangeModified, 3},
                                 {"gone.txt", s::kChangeDeleted, -1},
                                 {"src/app.ts", s::kChangeModified, 5}};
  ASSERT_EQ(record.files.size(), want.size()) << s::changes_text(record);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(record.files[i].path, want[i].path);
    EXPECT_EQ(record.files[i].kind, want[i].kind);
    EXPECT_EQ(record.files[i].size, want[i].size);
  }
  // With a limit of 1 one row stays and the other two are counted in more, so the summary still
  // says 3.
  const auto cut = written_files_record(named, project.string(), 1);
  EXPECT_EQ(cut.files.size(), 1u);
  EXPECT_EQ(cut.more, 2);
  EXPECT_EQ(s::changes_summary(cut), "3 files written");
}

}  // namespace
}  // namespace farwick
