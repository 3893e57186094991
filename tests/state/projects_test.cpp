// relay.json's projects: adding (folders, names, ids), removing, the fields of others kept, and the
// folder a conversation runs in.
#include "state/projects.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "state/relay_options.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using testing::Sandbox;
namespace fs = std::filesystem;

// Runs the project list through adding, removing and loading against a fresh settings folder for
// each test. The fixture makes three folders and one plain file to point at; tests change the list
// with add_project and remove_project, then read it back through load_projects or as raw JSON to
// see what was really stored. Refusals are compared by their full text in most places, so a
// reworded message has to be changed here too. The choice of a conversation's folder is tested on
// lists built in memory.
class Projects : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"repo-a", "repo-b", "spaced name"}) fs::create_directories(box.root() / f);
    box.write(box.root() / "a-file", "x");
  }
  // Gives the absolute path as text, the form in which paths are stored and quoted in messages. It
  // creates nothing, so it also serves for folders that must not exist.
  std::string at(const std::string& leaf) const { return (box.root() / leaf).string(); }
  fs::path folder() const { return box.settings(); }
  // A missing file reads as JSON null instead of throwing; text that is not JSON makes parse throw
  // and fails the test.
  nlohmann::json relay_json() const { return nlohmann::json::parse(box.read(folder() / "relay.json").value_or("null")); }
  Sandbox box;
};

TEST_F(Projects, AddChecksTheFolderAndTheName) {
  // Added before the table so that the cases for a known folder and a taken name have something to
  // collide with.
  ASSERT_TRUE(add_project(folder(), at("repo-a"), std::nullopt));
  struct Case {
    std::string path;
    std::optional<std::string> name;
    std::string error;  // empty: added
  };
  // The cases share one relay.json and run in order. Only "spaced name" is added, so repo-b is
  // still free for the relative path below. The "/." case shows that a folder is recognised under
  // another spelling, and that the message quotes the plain path. 81 characters is one more than a
  // name may have.
  const Case cases[] = {
      {at("spaced name"), std::nullopt, ""},  // the folder's own name, spaces and all
      {at("nowhere"), std::nullopt, "There is no folder " + at("nowhere") + "."},
      {at("a-file"), std::nullopt, at("a-file") + " is not a folder."},
      {at("repo-a") + "/.", std::string("again"), at("repo-a") + " is project 'repo-a' already."},
      {at("repo-b"), std::string("repo-a"), "There is a project named 'repo-a' already; choose another name with --name."},
      {at("repo-b"), std::string(" padded"), "A project's name is 1 to 80 characters, without line breaks or spaces at its ends."},
      {at("repo-b"), std::string("two\nlines"), "A project's name is 1 to 80 characters, without line breaks or spaces at its ends."},
      {at("repo-b"), std::string(81, 'n'), "A project's name is 1 to 80 characters, without line breaks or spaces at its ends."},
      {"", std::nullopt, "Name the folder to add."},
  };
  for (const auto& c : cases) {
    auto added = add_project(folder(), c.path, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(added) << c.path << ": " << added.error();
      // Holds because the one accepted case gives no name; an accepted case with a name of its own
      // would need another expectation.
      EXPECT_EQ(added->name, fs::path(c.path).filename().string());
      EXPECT_EQ(added->path, c.path);
    } else {
      ASSERT_FALSE(added) << c.path;
      EXPECT_EQ(added.error(), c.error);
      EXPECT_EQ(added.kind(), ErrorKind::Invalid);
    }
  }
  // A relative path is taken from the current folder and stored absolute.
  const fs::path before = fs::current_path();
  fs::current_path(box.root());
  auto relative = add_project(folder(), "repo-b", std::string("B"));
  // The current folder belongs to the whole process, so it is put back before an assertion can
  // leave the test.
  fs::current_path(before);
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_EQ(relative->path, at("repo-b"));

  const auto listed = load_projects(folder());
  // repo-a, "spaced name" and B, in the order they were added: the refused cases left nothing
  // behind.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(project_names(listed), "repo-a, spaced name, B");
}

TEST_F(Projects, IdsAreShortStableAndNeverGivenToAnotherFolder) {
  auto a = add_project(folder(), at("repo-a"), std::nullopt);
  auto b = add_project(folder(), at("repo-b"), std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  // The length limit is part of the contract, which makes collisions conceivable; the loop below
  // looks for them.
  EXPECT_LE(a->id.size(), 8u);
  ASSERT_TRUE(remove_project(folder(), "repo-a"));
  ASSERT_TRUE(remove_project(folder(), b->id));  // by id too
  EXPECT_TRUE(load_projects(folder()).empty());

  // The same folder, under another name, gets its id back; another folder never gets a used one,
  // even when the folders that had them are not projects now.
  auto again = add_project(folder(), at("repo-a"), std::string("renamed"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, a->id);
  for (int i = 0; i < 40; ++i) {
    fs::create_directories(box.root() / ("more-" + std::to_string(i)));
    auto other = add_project(folder(), at("more-" + std::to_string(i)), std::nullopt);
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE(other->id, a->id);
    // repo-b is not in the list at this point, so comparing with the current projects alone would
    // not protect its id.
    EXPECT_NE(other->id, b->id);
  }
  std::set<std::string> ids;
  for (const auto& p : load_projects(folder())) ids.insert(p.id);
  // The renamed repo-a and 40 new folders make 41. The set drops repeats, so two projects sharing
  // an id would give fewer.
  EXPECT_EQ(ids.size(), 41u);
}

TEST_F(Projects, RemovingAnUnknownNameListsTheProjects) {
  // No relay.json exists yet: an empty list is spelled "none" in the message.
  auto none = remove_project(folder(), "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "There is no project 'x'. Projects: none.");
  ASSERT_TRUE(add_project(folder(), at("repo-a"), std::nullopt));
  ASSERT_TRUE(add_project(folder(), at("repo-b"), std::nullopt));
  auto unknown = remove_project(folder(), "repo-c");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "There is no project 'repo-c'. Projects: repo-a, repo-b.");
  EXPECT_EQ(load_projects(folder()).size(), 2u);
}

TEST_F(Projects, RelayJsonKeepsEveryonesFields) {
  box.write(folder() / "relay.json", "{\"context\": false, \"autoUpdate\": false, \"someday\": {\"x\": 1}}\n");
  ASSERT_TRUE(add_project(folder(), at("repo-a"), std::nullopt));
  auto doc = relay_json();
  EXPECT_EQ(doc["context"], false);
  EXPECT_EQ(doc["autoUpdate"], false);
  EXPECT_EQ(doc["someday"]["x"], 1);
  ASSERT_EQ(doc["projects"].size(), 1u);

  // The control page's switch (the relay's own options) leaves the projects and the rest alone.
  RelayOptions options = load_relay_options(folder());
  options.context = true;
  ASSERT_TRUE(save_relay_options(folder(), options));
  // Read again from disk, since the earlier doc is a copy from before the save.
  doc = relay_json();
  EXPECT_EQ(doc["context"], true);
  EXPECT_EQ(doc["someday"]["x"], 1);
  EXPECT_EQ(load_projects(folder()).size(), 1u);

  // A hand edit gone wrong is left for its author to put right, not written over.
  const std::string broken = "{\"context\": tru";
  box.write(folder() / "relay.json", broken);
  auto refused = add_project(folder(), at("repo-b"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("put it right first"), std::string::npos) << refused.error();
  // Compared byte for byte: the refused add must not even reformat the broken text.
  EXPECT_EQ(box.read(folder() / "relay.json"), broken);
  // Loading has no error to give: broken text counts as no projects, which is why adding must
  // refuse rather than write a list built from this answer.
  EXPECT_TRUE(load_projects(folder()).empty());
}

TEST_F(Projects, TheFolderAConversationRunsIn) {
  // The ids are made up, and the folder "gone" is never created, so its entry is found by id and
  // then fails the check that the folder exists.
  const std::vector<Project> projects{{"aaaaa", "repo-a", at("repo-a")}, {"bbbbb", "gone", at("gone")}};
  struct Case {
    std::vector<Project> projects;
    std::optional<std::string> id;
    std::string folder;
    std::string refusal;
  };
  // Without an id the working folder is used as given, though the test never makes /work/dir. An
  // unknown id is refused with the names on offer. With an empty list the name offered is "dir",
  // the last part of /work/dir, and an id is still refused rather than sent to the working folder.
  const Case cases[] = {
      {projects, std::nullopt, "/work/dir", ""},  // written by a client that knows no projects
      {projects, "aaaaa", at("repo-a"), ""},
      {projects, "zzzzz", "", "This computer has no project 'zzzzz'. Its projects: repo-a, gone."},
      {projects, "bbbbb", "", "The folder of project 'gone' no longer exists on this computer."},
      {{}, "aaaaa", "", "This computer has no project 'aaaaa'. Its projects: dir."},  // removed: the working folder
  };
  for (const auto& c : cases) {
    // Each case gives either a folder or a refusal: a refused conversation gets an empty folder,
    // so it cannot run somewhere unexpected.
    const auto chosen = folder_for_conversation(c.projects, c.id, "/work/dir");
    EXPECT_EQ(chosen.folder, c.folder) << c.id.value_or("(none)");
    EXPECT_EQ(chosen.refusal.value_or(""), c.refusal);
  }
}

}  // namespace
}  // namespace farwick
