// `farwick projects` as a person types it: the real program, beside a running relay's lock.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "state/instance_lock.hpp"
#include "state/projects.hpp"
#include "support/child.hpp"
#include "support/local_services.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using namespace std::chrono_literals;

// Runs the real `farwick projects` as a child process and judges it by exit status, printed text
// and what load_projects then finds in the sandbox's settings. Each call of run() is a new
// process, so a project can pass from `add` to the listing and to `remove` only through the files
// on disk. One test walks through that path while the relay's lock is held; the other checks that
// mistakes write nothing.
struct Ran {
  int status = -1;
  std::string output;  // stdout and stderr
};

class ProjectsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(box.root() / "repo-a");
    box.write(box.root() / "a-file", "x");
  }
  Ran run(std::vector<std::string> args) {
    const auto out_file = box.root() / "out.txt";
    // Removed first so that text from an earlier run cannot satisfy a later check.
    std::filesystem::remove(out_file);
    ChildOptions o;
    o.argv = {FARWICK_BINARY, "projects"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"HOME", box.home().string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt}};
    o.log_file = out_file.string();
    Child child(o);
    EXPECT_TRUE(wait_until([&] { return !child.running(); }, 60s)) << "farwick projects did not end";
    auto status = child.stop();
    Ran r;
    // Only a normal exit gives a status of 0 or more; a program ended by a signal, or one without
    // a status, gives -1, which no test expects.
    r.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    r.output = box.read(out_file).value_or("");
    return r;
  }
  bool says(const Ran& r, const std::string& text) { return r.output.find(text) != std::string::npos; }
  Sandbox box;
};

TEST_F(ProjectsCommand, AddListRemoveBesideARunningRelay) {
  // The relay's own lock is held: these commands are no second relay and still work.
  auto lock = InstanceLock::try_acquire(box.settings());
  ASSERT_TRUE(lock) << lock.error();
  const std::string repo = (box.root() / "repo-a").string();

  auto r = run({});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(says(r, "No projects: every conversation runs in the working folder")) << r.output;

  r = run({"add", repo, "--name", "My repo"});
  EXPECT_EQ(r.status, 0) << r.output;
  // Read back through the library, because the id is made by the program and the expected lines
  // below need it.
  const auto projects = load_projects(box.settings());
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_TRUE(says(r, "Added project 'My repo' (id " + projects[0].id + "): " + repo)) << r.output;

  r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(says(r, projects[0].id + "  My repo  " + repo)) << r.output;

  r = run({"remove", "My repo"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(load_projects(box.settings()).empty());
}

TEST_F(ProjectsCommand, MistakesAreClearAndChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::string root = box.root().string();
  // Status 1 is for a complete command that cannot be carried out, such as a folder that does not
  // exist; status 2 is for one typed wrongly, with a part missing or an unknown word.
  const Case cases[] = {
      {{"add", root + "/nowhere"}, 1, "There is no folder " + root + "/nowhere."},
      {{"add", root + "/a-file"}, 1, root + "/a-file is not a folder."},
      {{"remove", "nothing"}, 1, "There is no project 'nothing'. Projects: none."},
      {{"add"}, 2, "name the folder to add"},
      {{"add", root, "--name"}, 2, "--name needs a name"},
      {{"remove"}, 2, "name the project to remove"},
      {{"frob"}, 2, "unknown command 'frob'"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.output;
    EXPECT_TRUE(says(r, c.says)) << r.output;
  }
  // Checked once after all the cases: a single one that saved something would leave the file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(box.settings() / "relay.json"));
}

}  // namespace
}  // namespace farwick
