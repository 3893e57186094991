#include <gtest/gtest.h>

#include "updates/package_install.hpp"
#include "updates/update_test_support.hpp"

namespace farwick {
namespace {

using namespace update_test;

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string program_package() { return make_tar_gz({file_entry("farwick", "#!/bin/sh\nexit 42\n")}); }

TEST(UpdatePackageInstall, RefusesInstallLocationsItCannotUse) {
  TempDir dir;
  fs::create_directory(dir / "farwick");  // a folder where the program file should be
  write_file(dir / "farwick" / "keep", "old");
  write_file(dir / "plain-file", "x");
  struct Case {
    const char* name;
    fs::path install_path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"folder in place of the program file", dir / "farwick",
       "the update package has no folder named `farwick` at its top level"},
      {"path through a non-folder", dir / "plain-file" / "farwick",
       "the installed program was not found at " + (dir / "plain-file" / "farwick").string()},
      {"program missing", dir / "missing", "the installed program was not found at " + (dir / "missing").string()},
      {"unwritable location", "/proc/version", "the install location /proc is not writable ("},
      {"not known", "", "the installed program could not be located"},
  };
  for (auto& c : cases) {
    auto r = install_package(program_package(), c.install_path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.name << ": " << r.error();
  }
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"farwick", "plain-file"}));
  EXPECT_EQ(listing(dir / "farwick"), std::vector<std::string>{"keep"});
  EXPECT_EQ(read_file(dir / "plain-file"), "x");
}

TEST(UpdatePackageInstall, ReplacesTheFileASymlinkLeadsTo) {
  TempDir dir;
  fs::create_directory(dir / "opt");
  write_file(dir / "opt" / "farwick", "old program", fs::perms(0755));
  fs::create_symlink("opt/farwick", dir / "farwick");

  auto r = install_package(program_package(), dir / "farwick");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::is_symlink(dir / "farwick"));
  EXPECT_EQ(read_file(dir / "opt" / "farwick"), "#!/bin/sh\nexit 42\n");
  EXPECT_EQ(listing(dir / "opt"), std::vector<std::string>{"farwick"});
  EXPECT_EQ(run_process({(dir / "farwick").string()}), 42);
}

TEST(UpdatePackageInstall, SwapsABundleFolderWhole) {
  TempDir dir;
  fs::create_directories(dir / "Farwick" / "bin");
  write_file(dir / "Farwick" / "bin" / "farwick", "old", fs::perms(0755));
  write_file(dir / "Farwick" / "stale.txt", "only in the old bundle");
  const std::string package = make_tar_gz({
      folder_entry("Farwick"),
      file_entry("Farwick/bin/farwick", "#!/bin/sh\nexit 42\n", 0755),
      file_entry("Farwick/share/readme", "new", 0644),
  });

  auto r = install_package(package, dir / "Farwick");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"Farwick"});
  EXPECT_EQ(listing(dir / "Farwick"), (std::vector<std::string>{"bin", "share"}));
  EXPECT_EQ(read_file(dir / "Farwick" / "share" / "readme"), "new");
  EXPECT_EQ(run_process({(dir / "Farwick" / "bin" / "farwick").string()}), 42);

  // A bundle package for a plain-file install is refused the other way round.
  write_file(dir / "solo", "old solo", fs::perms(0755));
  auto wrong = install_package(make_tar_gz({folder_entry("solo")}), dir / "solo");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "the update package has no file named `solo` at its top level");
  EXPECT_EQ(read_file(dir / "solo"), "old solo");
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"Farwick", "solo"}));
}

}  // namespace
}  // namespace farwick
