/*
 * Installs small tar.gz packages over programs laid out in temporary folders and then looks at
 * what is on disk. What stands at the install path, a file or a folder, decides what the package
 * must hold under the same name. Besides contents and modes, the tests compare whole folder
 * listings, so a staged or swapped-out copy left behind fails them too. Failed installs must leave
 * the old programs as they were, including when some had already been replaced.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "updates/package_install.hpp"
#include "updates/update_test_support.hpp"

namespace farwick {
namespace {

using namespace update_test;

// Takes the names directly inside `dir`, hidden ones included, without going into subfolders.
// Directory order is unspecified, so the names are sorted to compare with fixed lists.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The script's exit code 42 is how later tests tell that the new program is installed and can be
// run.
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
  // The folder case fails on the package, not on the location: an installed folder calls for a
  // folder of that name, and `program_package` holds only a file. `/proc/version` exists, but no
  // file can be created beside it in `/proc`, not even by root. Its expected text stops at the
  // bracket, after which the message gives a reason.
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
  // All cases used the same folder, so this one check after the loop shows that none of them
  // created `missing`, left a temporary folder or touched the old contents.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"farwick", "plain-file"}));
  EXPECT_EQ(listing(dir / "farwick"), std::vector<std::string>{"keep"});
  EXPECT_EQ(read_file(dir / "plain-file"), "x");
}

TEST(UpdatePackageInstall, ReplacesTheFileASymlinkLeadsTo) {
  TempDir dir;
  fs::create_directory(dir / "opt");
  write_file(dir / "opt" / "farwick", "old program", fs::perms(0755));
  // The relative target is resolved from the link's own folder, so it leads to `dir/opt/farwick`.
  fs::create_symlink("opt/farwick", dir / "farwick");

  auto r = install_package(program_package(), dir / "farwick");
  ASSERT_TRUE(r) << r.error();
  // The link must survive. Renaming the new file onto the link's own path would turn the link into
  // a plain file and leave the old program in `opt`.
  EXPECT_TRUE(fs::is_symlink(dir / "farwick"));
  EXPECT_EQ(read_file(dir / "opt" / "farwick"), "#!/bin/sh\nexit 42\n");
  // The listing of `opt` would show any temporary folder left beside the real program.
  EXPECT_EQ(listing(dir / "opt"), std::vector<std::string>{"farwick"});
  EXPECT_EQ(run_process({(dir / "farwick").string()}), 42);
}

TEST(UpdatePackageInstall, SwapsABundleFolderWhole) {
  TempDir dir;
  fs::create_directories(dir / "Farwick" / "bin");
  write_file(dir / "Farwick" / "bin" / "farwick", "old", fs::perms(0755));
  // A file the new package lacks. It must be gone afterwards, which tells a swap of the whole
  // folder from unpacking over the old one.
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
  // `solo` is a file on disk and a folder in the package. The refusal has to come before the old
  // file is moved, as the checks below confirm.
  auto wrong = install_package(make_tar_gz({folder_entry("solo")}), dir / "solo");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "the update package has no file named `solo` at its top level");
  EXPECT_EQ(read_file(dir / "solo"), "old solo");
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"Farwick", "solo"}));
}

// A folder of programs: name -> contents. Every file is written with mode 0750.
using Programs = std::map<std::string, std::string>;

// Creates missing parent folders too, which the nested `lib/farwick` case needs.
void write_programs(const fs::path& folder, const Programs& programs) {
  fs::create_directories(folder);
  for (auto& [name, data] : programs) write_file(folder / name, data, fs::perms(0750));
}

// The folder must hold exactly the expected programs, with mode 0750. `names` needs no sorting:
// the map gives its keys in the same order that `listing` sorts by.
void expect_programs(const fs::path& folder, const Programs& expected) {
  std::vector<std::string> names;
  for (auto& [name, data] : expected) {
    names.push_back(name);
    EXPECT_EQ(read_file(folder / name), data) << name;
    EXPECT_EQ(fs::status(folder / name).permissions(), fs::perms(0750)) << name;
  }
  EXPECT_EQ(listing(folder), names);  // nothing staged or swapped out is left behind
}

TEST(UpdatePackageInstall, PutsEveryProgramOfTheReleaseInPlace) {
  // The modes 0700, 0644 and 0755 differ on purpose from the 0750 of the installed programs.
  // `expect_programs` wants 0750 afterwards, so the mode comes from the installation and not from
  // the package, for added programs as well. `README` must not be installed at all.
  const std::vector<TarEntry> whole_release = {
      file_entry("farwick", "new launcher", 0700),
      file_entry("farwick-tray", "new tray", 0644),
      file_entry("farwick-remote", "new remote", 0755),
      file_entry("README", "not a program"),
  };
  struct Case {
    const char* name;
    std::string folder;  // under the temp folder
    Programs before;
    std::string run_as;  // the installed program the update runs from
    std::vector<TarEntry> package;
    Programs after;
  };
  // The launcher `farwick` marks a folder where missing programs may be added. With it present,
  // `farwick-remote` appears even when the update runs from the tray program; without it, only the
  // program already there is replaced. In the hard link case the second name has no data of its
  // own in the archive, yet both programs must end up with the new contents.
  const std::vector<Case> cases = {
      {"a package with the launcher only replaces just the launcher", "bin",
       {{"farwick", "old launcher"}, {"farwick-tray", "old tray"}}, "farwick",
       {file_entry("farwick", "new launcher")},
       {{"farwick", "new launcher"}, {"farwick-tray", "old tray"}}},
      {"the launcher adds the programs it did not have", "bin", {{"farwick", "old launcher"}}, "farwick",
       whole_release,
       {{"farwick", "new launcher"}, {"farwick-remote", "new remote"}, {"farwick-tray", "new tray"}}},
      {"the tray program updates the launcher beside it", "bin",
       {{"farwick", "old launcher"}, {"farwick-tray", "old tray"}}, "farwick-tray", whole_release,
       {{"farwick", "new launcher"}, {"farwick-remote", "new remote"}, {"farwick-tray", "new tray"}}},
      {"a private folder without the launcher gets nothing added", "lib/farwick", {{"farwick-tray", "old tray"}},
       "farwick-tray", whole_release, {{"farwick-tray", "new tray"}}},
      {"one file under two names", "bin", {{"farwick", "old launcher"}, {"farwick-tray", "old tray"}}, "farwick",
       {file_entry("farwick", "new build"), hardlink_entry("farwick-tray", "farwick")},
       {{"farwick", "new build"}, {"farwick-tray", "new build"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir / c.folder;
    write_programs(folder, c.before);
    auto r = install_package(make_tar_gz(c.package), folder / c.run_as);
    ASSERT_TRUE(r) << r.error();
    expect_programs(folder, c.after);
  }
}

TEST(UpdatePackageInstall, ChangesNoProgramWhenOneCannotBeReplaced) {
  const Programs before = {{"farwick", "old launcher"}, {"farwick-tray", "old tray"}};
  TempDir dir;
  write_programs(dir.path(), before);
  struct Case {
    const char* name;
    std::vector<TarEntry> package;
    std::string error;
  };
  // In both packages the launcher entry is good and a different entry is not. The launcher must
  // still stay old, so the whole package has to be checked before the first program is replaced.
  const std::vector<Case> cases = {
      {"the package's tray program is a symlink",
       {file_entry("farwick", "new launcher"), symlink_entry("farwick-tray", "farwick")},
       "the update package's `farwick-tray` is not a file"},
      {"the package's remote client is a folder",
       {file_entry("farwick", "new launcher"), folder_entry("farwick-remote"), file_entry("farwick-remote/x", "x")},
       "the update package's `farwick-remote` is not a file"},
  };
  for (auto& c : cases) {
    auto r = install_package(make_tar_gz(c.package), dir / "farwick");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // Checked after each case, because the next one starts from the same folder.
    expect_programs(dir.path(), before);
  }

  // A folder where the release puts its remote client.
  fs::create_directory(dir / "farwick-remote");
  auto r = install_package(make_tar_gz({file_entry("farwick", "new launcher"), file_entry("farwick-remote", "new")}),
                           dir / "farwick");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (dir / "farwick-remote").string() + " is not a plain file; install the update by hand");
  // The test's own folder has to go first, or `expect_programs` would count it as an unexpected
  // name.
  fs::remove(dir / "farwick-remote");
  expect_programs(dir.path(), before);
}

// The launcher goes in last; when its rename fails (here: it is a mount point), the tray program
// already replaced is put back, so the pair stays as it was.
TEST(UpdatePackageInstall, PutsBackTheProgramsAlreadyReplacedWhenALaterOneFails) {
  const Programs before = {{"farwick", "old launcher"}, {"farwick-tray", "old tray"}};
  TempDir dir;
  write_programs(dir.path(), before);
  const std::string launcher = (dir / "farwick").string();
  // Binding the file onto itself leaves its contents readable but makes it a mount point, and
  // renaming over one fails with `EBUSY`. Mounting needs privileges, so without them the test is
  // skipped.
  if (::mount(launcher.c_str(), launcher.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  // Created only once the mount has succeeded, so a skipped run unmounts nothing. Declared after
  // `dir`, it is destroyed before it, also when an assertion ends the test early; the mount is
  // then gone by the time the folder is cleaned up.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{launcher};

  auto r = install_package(
      make_tar_gz({file_entry("farwick", "new launcher"), file_entry("farwick-tray", "new tray"),
                   file_entry("farwick-remote", "new remote")}),
      dir / "farwick-tray");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not replace the installed program: could not replace " + launcher +
                           ": Device or resource busy");
  // `before` has no `farwick-remote`, so undoing the install means removing a program it added as
  // well as restoring the old tray program.
  expect_programs(dir.path(), before);
}

// The temporary folder of an install the machine stopped part way through goes at the next
// install; one that is recent may be another install's, and names not ours are left alone.
TEST(UpdatePackageInstall, RemovesTemporaryFoldersThatEarlierInstallsLeft) {
  TempDir dir;
  write_programs(dir.path(), {{"farwick", "old launcher"}, {"farwick-tray", "old tray"}});
  const auto hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(3);
  // `old` backdates the folder by three hours; otherwise it keeps the time of its creation just
  // now. `removed` is what the next install should do with it.
  struct Leftover {
    std::string name;
    bool old;
    bool removed;
  };
  // A name is ours when it is a dot, a program name, `.update-` and six characters. `Ab3xYz` fits,
  // while `toolong1` has eight and stays despite its age. The leftover of the tray program must go
  // too, although this install runs from the launcher.
  const std::vector<Leftover> leftovers = {
      {".farwick.update-Ab3xYz", true, true},
      {".farwick-tray.update-Qq12Rt", true, true},
      {".farwick.update-NewOne", false, false},
      {".farwick.update-toolong1", true, false},
      {".other.update-Ab3xYz", true, false},
  };
  for (auto& l : leftovers) {
    fs::create_directory(dir / l.name);
    write_file(dir / l.name / "farwick-tray", "half an install");
    // Set after the file inside is written, because creating an entry updates the folder's
    // modification time and would make it look recent again.
    if (l.old) fs::last_write_time(dir / l.name, hours_ago);
  }

  auto r = install_package(make_tar_gz({file_entry("farwick", "new launcher"), file_entry("farwick-tray", "new tray")}),
                           dir / "farwick");
  ASSERT_TRUE(r) << r.error();
  for (auto& l : leftovers) EXPECT_EQ(fs::exists(dir / l.name), !l.removed) << l.name;
  EXPECT_EQ(read_file(dir / "farwick-tray"), "new tray");
}

}  // namespace
}  // namespace farwick
