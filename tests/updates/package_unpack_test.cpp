/*
 * Builds tar.gz archives entry by entry and unpacks them into temporary folders, checking both
 * what is refused and what arrives on disk. Entries and link targets must stay inside the
 * destination folder, and only files, folders and links are accepted. Data that is no archive and
 * archives that unpack to too much are errors as well. The last test shows what the same rules
 * still let through, including links with `..` that stay inside.
 */
#include <gtest/gtest.h>

#include "updates/package_unpack.hpp"
#include "updates/update_test_support.hpp"

namespace farwick {
namespace {

using namespace update_test;

TEST(UpdatePackageUnpack, RefusesEntriesThatLeaveTheFolderOrAreNotPlainFiles) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string error;  // start of the expected error
  };
  // With `a` linking to `.`, the target `a/a/..` looks as if it reduces to `a`, inside the folder.
  // On disk `a/a` is the folder itself and `..` is then its parent, so links have to be followed
  // and not just reduced as text. In the last case `d/f` would land in `sub`, still inside, but
  // writing through a link is refused anyway.
  const std::vector<Case> cases = {
      {"absolute path", {file_entry("/tmp/farwick-escape", "x")}, "archive entry with an absolute path"},
      {"dot-dot at the start", {file_entry("../escape", "x")}, "archive entry with a \"..\" component"},
      {"dot-dot inside", {file_entry("a/../../escape", "x")}, "archive entry with a \"..\" component"},
      {"symlink to an absolute path", {symlink_entry("l", "/etc/passwd")}, "archive entry links outside"},
      {"symlink climbing out", {symlink_entry("l", "../escape")}, "archive entry links outside"},
      {"nested symlink climbing out", {folder_entry("sub"), symlink_entry("sub/l", "../../escape")},
       "archive entry links outside"},
      {"symlink climbing out through another symlink",
       {symlink_entry("a", "."), symlink_entry("b", "a/a/..")}, "archive entry links outside"},
      {"empty symlink", {symlink_entry("l", "")}, "archive entry links outside"},
      {"hardlink climbing out", {hardlink_entry("h", "../escape")}, "archive entry links outside"},
      {"hardlink to an absolute path", {hardlink_entry("h", "/etc/passwd")}, "archive entry links outside"},
      {"fifo", {special_entry("p", TarEntry::Fifo)}, "archive entry is not a file, folder or link"},
      {"character device", {special_entry("null", TarEntry::CharDevice)}, "archive entry is not a file, folder or link"},
      {"file written through a symlink",
       {folder_entry("sub"), symlink_entry("d", "sub"), file_entry("d/f", "x")}, "could not unpack d/f"},
  };
  for (auto& c : cases) {
    TempDir dir;
    // The destination lies one level down in the temporary folder, so an entry that climbs out by
    // one step lands in `dir`, where the listing below finds it.
    const auto folder = dir / "unpacked";
    fs::create_directory(folder);
    auto r = unpack_package(make_tar_gz(c.entries), folder);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.name << ": " << r.error();
    // Nothing appeared beside the folder.
    std::vector<fs::path> beside;
    for (auto& e : fs::directory_iterator(dir.path())) beside.push_back(e.path());
    EXPECT_EQ(beside, std::vector<fs::path>{folder}) << c.name;
  }
  // The absolute entry would land here and not under `dir`, so the listing in the loop could not
  // see it.
  EXPECT_FALSE(fs::exists("/tmp/farwick-escape"));
}

TEST(UpdatePackageUnpack, RefusesWhatIsNotAGzipTar) {
  TempDir dir;
  // Empty input has its own case: it must be reported as no archive, not taken for a package
  // without entries.
  for (std::string bytes : {std::string("not an archive at all"), std::string()}) {
    auto r = unpack_package(bytes, dir.path());
    ASSERT_FALSE(r);
    // `rfind` with position 0 can only match at the start, so this tests the prefix and leaves
    // room for details after it.
    EXPECT_EQ(r.error().rfind("not a gzip-compressed tar archive", 0), 0u) << r.error();
  }
}

TEST(UpdatePackageUnpack, StopsAtTheSizeBound) {
  TempDir dir;
  // One file of 5000 bytes against a bound of 4096. The bound applies to the unpacked size, not to
  // the length of the package.
  auto r = unpack_package(make_tar_gz({file_entry("big", std::string(5000, 'x'))}), dir.path(), 4096);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the package unpacks to more than its size bound");
}

TEST(UpdatePackageUnpack, UnpacksFoldersLinksAndModes) {
  TempDir dir;
  // `./farwick` must arrive as `farwick`, and the hard link finds it under that name. No entry
  // creates `bin`, so unpacking has to make the parent of `bin/run`. That link's `..` leads from
  // `bin` back to the top, which is still inside, so it is allowed.
  auto r = unpack_package(make_tar_gz({
                              file_entry("./farwick", "#!/bin/sh\necho new\n", 0755),
                              folder_entry("lib"),
                              file_entry("lib/data.txt", "data", 0600),
                              symlink_entry("bin/run", "../lib/data.txt"),
                              symlink_entry("self", "."),
                              hardlink_entry("copy", "farwick"),
                          }),
                          dir.path());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(dir / "farwick"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(fs::status(dir / "farwick").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dir / "lib/data.txt").permissions(), fs::perms(0600));
  // The link text is stored as given, not rewritten to an absolute path; reading through it on the
  // next line shows that it resolves.
  EXPECT_EQ(fs::read_symlink(dir / "bin/run"), "../lib/data.txt");
  EXPECT_EQ(read_file(dir / "bin/run"), "data");
  // `equivalent` asks whether both names are the same file, so a copy with equal contents would
  // fail.
  EXPECT_TRUE(fs::equivalent(dir / "copy", dir / "farwick"));
}

}  // namespace
}  // namespace farwick
