// What a run changed, against real git work trees in scratch folders: the changes made during a run
// and only those, inside the project's folder, with the work tree's own index left alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "daemon/changes/run_changes.hpp"
#include "daemon/changes/work_tree_snapshot.hpp"
#include "support/sandbox.hpp"

extern char** environ;

namespace farwick {
namespace {

namespace fs = std::filesystem;

// Splits an entry at its first '=', so a value that holds '=' stays whole: "A=b=c" gives the name
// "A" and the value "b=c". An entry without '=' is skipped, and if a name comes twice, emplace
// keeps the first value.
std::map<std::string, std::string> our_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (const auto eq = entry.find('='); eq != std::string_view::npos) {
      env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  return env;
}

// The members build on one another: repo takes its path from box and project from repo, so they
// must stay declared in this order. The project sits one folder below the top of the repository,
// which leaves room for files that belong to git but not to the project.
class RunChangesTest : public ::testing::Test {
 protected:
  testing::Sandbox box;
  fs::path repo = box.root() / "repo";
  fs::path project = repo / "app";

  void SetUp() override {
    // Creating project also creates repo above it, which the cd in git() needs to exist.
    fs::create_directories(project);
    git("init -q");
  }
  // The arguments reach the shell unquoted, so a caller can chain a second command with &&. The -c
  // identity covers only the first git of such a chain, which is why the commits below give it
  // again. A failed command is a fatal failure, but the ASSERT returns from this helper alone and
  // the test body goes on.
  void git(const std::string& args) {
    const std::string command = "cd '" + repo.string() + "' && git -c user.name=t -c user.email=t@example.com " + args +
                                " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // Replaces the whole file, making its folders first. Binary mode writes the bytes as given, so
  // line ends and NULs stay exact.
  void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // A file that cannot be opened gives an empty string, with no failure recorded.
  std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string lines(int from, int count) {
    std::string text;
    for (int i = from; i < from + count; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
  }
  // Two different outcomes come back as nullopt: an error, which is recorded here as a test
  // failure, and a folder outside any work tree, which is a valid result and records nothing.
  // Callers that need a snapshot must assert on it before using it.
  std::optional<WorkTreeSnapshot> snapshot(const fs::path& folder) {
    const auto index = (box.root() / ("index-" + std::to_string(++snapshots_))).string();
    auto taken = testing::run_task<Result<std::optional<WorkTreeSnapshot>>>(
        [&] { return snapshot_work_tree(folder.string(), index, our_environment()); });
    EXPECT_TRUE(taken && taken->ok()) << (taken && !taken->ok() ? taken->error() : "");
    EXPECT_FALSE(fs::exists(index)) << "the scratch index is removed";
    return taken && taken->ok() ? taken->value() : std::nullopt;
  }
  // On an error the failure is recorded and an empty RunChanges comes back, so the caller's own
  // checks still run without touching a missing value.
  RunChanges compare(const WorkTreeSnapshot& a, const WorkTreeSnapshot& b, std::size_t limit = kListedChangesLimit) {
    auto got = testing::run_task<Result<RunChanges>>([&] { return compare_snapshots(a, b, our_environment(), limit); });
    EXPECT_TRUE(got && got->ok()) << (got && !got->ok() ? got->error() : "");
    return got && got->ok() ? got->value() : RunChanges{};
  }
  RunDiff diff(const WorkTreeSnapshot& a, const WorkTreeSnapshot& b, const std::string& path,
               std::size_t limit = kRunDiffLimit) {
    auto got = testing::run_task<Result<RunDiff>>([&] { return diff_snapshots(a, b, path, our_environment(), limit); });
    EXPECT_TRUE(got && got->ok()) << (got && !got->ok() ? got->error() : "");
    return got && got->ok() ? got->value() : RunDiff{};
  }
  // Raised before use, so the first scratch index is index-1 and two snapshots in one test get
  // different paths.
  int snapshots_ = 0;
};

TEST_F(RunChangesTest, OnlyTheRunsChangesInsideTheProjectAreCounted) {
  put(project / "edit.txt", lines(1, 5));
  put(project / "gone.txt", "bye\n");
  put(project / "old-name.txt", lines(100, 20));
  put(project / "desk.txt", "as committed\n");
  put(repo / "outside.txt", "outside\n");
  put(repo / ".gitignore", "*.log\n");
  git("add -A && git -c user.name=t -c user.email=t@example.com commit -qm start");
  // Changed at the desk before the run: in both snapshots, so never the run's.
  put(project / "desk.txt", "changed at the desk\n");
  // Not known to git, yet it must be in the first snapshot too; otherwise it would look like a
  // file the run added.
  put(project / "untracked-before.txt", "made at the desk\n");
  // Read after the commit and before the first snapshot, so the later comparison covers both
  // snapshots and the compare between them.
  const auto index_before = bytes_of(repo / ".git" / "index");

  const auto before = snapshot(project);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->prefix, "app/");
  put(project / "edit.txt", lines(1, 4) + "changed\nadded\n");
  put(project / "new.txt", lines(1, 3));
  fs::remove(project / "gone.txt");
  fs::rename(project / "old-name.txt", project / "new-name.txt");
  // The length is given because the bytes hold NULs: built from the literal alone, the string
  // would end after 8 bytes instead of 11. The NULs are also what makes git take the file as
  // binary.
  put(project / "image.bin", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11));
  put(project / "run.log", "ignored by git\n");
  put(repo / "outside.txt", "changed outside the project\n");
  const auto after = snapshot(project);
  ASSERT_TRUE(after);

  const auto changes = compare(*before, *after);
  struct Want {
    std::string path, from;
    FileChangeKind kind;
    bool binary;
    std::int64_t added, removed;
  };
  // Paths are relative to the project, without "app/", and sorted by byte. A rename stands under
  // its new path, and "new-name.txt" comes before "new.txt" because '-' sorts before '.'.
  const std::vector<Want> want = {
      {"edit.txt", "", FileChangeKind::Modified, false, 2, 1},
      {"gone.txt", "", FileChangeKind::Deleted, false, 0, 1},
      {"image.bin", "", FileChangeKind::Added, true, 0, 0},
      {"new-name.txt", "old-name.txt", FileChangeKind::Renamed, false, 0, 0},
      {"new.txt", "", FileChangeKind::Added, false, 3, 0},
  };
  // Fatal on purpose: the loop below indexes changes.files by the length of want.
  ASSERT_EQ(changes.files.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& got = changes.files[i];
    EXPECT_EQ(got.path, want[i].path);
    EXPECT_EQ(got.from, want[i].from) << got.path;
    EXPECT_EQ(got.kind, want[i].kind) << got.path;
    EXPECT_EQ(got.binary, want[i].binary) << got.path;
    EXPECT_EQ(got.added, want[i].added) << got.path;
    EXPECT_EQ(got.removed, want[i].removed) << got.path;
  }
  // 2 from edit.txt and 3 from new.txt make 5 added; 1 from edit.txt and 1 from gone.txt make 2
  // removed. The binary file and the pure rename add nothing.
  EXPECT_EQ(changes.added, 5);
  EXPECT_EQ(changes.removed, 2);
  EXPECT_EQ(changes.more, 0);
  EXPECT_EQ(bytes_of(repo / ".git" / "index"), index_before) << "the work tree's own index is never written";

  const auto one = diff(*before, *after, "edit.txt");
  EXPECT_FALSE(one.cut);
  EXPECT_NE(one.text.find("--- a/edit.txt"), std::string::npos) << one.text;
  EXPECT_NE(one.text.find("+added\n"), std::string::npos) << one.text;
  EXPECT_NE(one.text.find("-line 5\n"), std::string::npos) << one.text;
  EXPECT_EQ(one.text.find("new.txt"), std::string::npos) << "only the file asked for";
  // A renamed file, asked for by its new path as the list names it: the rename, not a new file.
  const auto moved = diff(*before, *after, "new-name.txt");
  EXPECT_NE(moved.text.find("rename from old-name.txt\nrename to new-name.txt\n"), std::string::npos) << moved.text;
  EXPECT_EQ(moved.text.find("new file mode"), std::string::npos) << moved.text;
  EXPECT_EQ(moved.text.find("+line 100"), std::string::npos) << "its lines are not shown as added";
  EXPECT_EQ(moved.text.find("edit.txt"), std::string::npos) << "only the file asked for";
  // An empty path asks for the diff of the whole project.
  const auto all = diff(*before, *after, "");
  for (const char* name : {"edit.txt", "gone.txt", "new.txt", "image.bin", "new-name.txt"}) {
    EXPECT_NE(all.text.find(name), std::string::npos) << name;
  }
  EXPECT_EQ(all.text.find("outside.txt"), std::string::npos);
  EXPECT_EQ(all.text.find("desk.txt"), std::string::npos);
  EXPECT_EQ(all.text.find("\x89PNG"), std::string::npos) << "a binary file's bytes never travel";
}

TEST_F(RunChangesTest, ManyFilesAreListedUpToTheLimitAndCountedInFull) {
  put(project / "keep.txt", "keep\n");
  git("add -A && git -c user.name=t -c user.email=t@example.com commit -qm start");
  const auto before = snapshot(project);
  ASSERT_TRUE(before);
  // The names run from f1000 to f1499, all with four digits, so text order is also number order
  // and f1000 must head the list. Two lines in each of 500 files give the 1000 added lines.
  for (int i = 0; i < 500; ++i) put(project / "many" / ("f" + std::to_string(1000 + i) + ".txt"), "one\ntwo\n");
  const auto after = snapshot(project);
  ASSERT_TRUE(after);
  const auto changes = compare(*before, *after);
  EXPECT_EQ(changes.files.size(), kListedChangesLimit);
  EXPECT_EQ(changes.more, 500 - static_cast<std::int64_t>(kListedChangesLimit));
  EXPECT_EQ(changes.added, 1000) << "the totals count the files past the limit too";
  EXPECT_EQ(changes.files.front().path, "many/f1000.txt");

  const auto cut = diff(*before, *after, "", 4096);
  EXPECT_TRUE(cut.cut);
  EXPECT_LE(cut.text.size(), 4096u);
  EXPECT_EQ(cut.text.back(), '\n') << "cut at a line's end";
}

TEST_F(RunChangesTest, EdgesOfWorkTrees) {
  // A repository with no commit yet (no HEAD, no index) and a project at its top.
  put(repo / "first.txt", "a\n");
  const auto before = snapshot(repo);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->prefix, "");
  put(repo / "first.txt", "a\nb\n");
  // Written straight through the file system, so no shell expands the name.
  put(repo / "*", "a file named like a pattern\n");
  const auto after = snapshot(repo);
  ASSERT_TRUE(after);
  const auto changes = compare(*before, *after);
  ASSERT_EQ(changes.files.size(), 2u);
  EXPECT_EQ(changes.files[0].path, "*");
  EXPECT_EQ(changes.files[1].path, "first.txt");
  EXPECT_EQ(changes.files[1].added, 1);
  // A path is taken literally, never as git's pattern: "*" is the one file of that name.
  const auto star = diff(*before, *after, "*");
  EXPECT_NE(star.text.find("a file named like a pattern"), std::string::npos);
  EXPECT_EQ(star.text.find("first.txt"), std::string::npos);
  EXPECT_EQ(compare(*after, *after).files.size(), 0u);
  // Trees the repository does not hold (pruned, or another repository's): an error, never an
  // empty diff that reads as "nothing changed".
  WorkTreeSnapshot unknown = *after;
  // Forty hex digits have the form of an object name, but no such tree is in the repository.
  unknown.tree = std::string(40, '1');
  auto failed = testing::run_task<Result<RunDiff>>([&] { return diff_snapshots(*before, unknown, "", our_environment()); });
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok());
  if (!failed->ok()) {
    EXPECT_EQ(failed->kind(), ErrorKind::Failed) << failed->error();
  }

  // Outside any work tree there is no snapshot, and no error.
  const auto plain = box.root() / "plain";
  fs::create_directories(plain);
  // snapshot() itself fails the test on an error, so this line checks both halves: no error, and
  // no snapshot.
  EXPECT_FALSE(snapshot(plain));
}

}  // namespace
}  // namespace farwick
