// A program the package manager installed is never replaced by self-update.
#include <gtest/gtest.h>

#include "updates/package_owned.hpp"
#include "updates/update_flow_support.hpp"

namespace farwick {
namespace {

using namespace update_test;

// The marker lists absolute paths, one per line, and one match is enough. Paths are matched by the
// file they lead to and not by spelling, hence the symlink and the hard link to the same program.
TEST(PackageOwned, ReadsTheMarkerOfThePackage) {
  TempDir dir;
  const fs::path program = dir / "farwick";
  write_file(program, "program", fs::perms(0755));
  fs::create_symlink(program, dir / "link-to-farwick");
  fs::create_hard_link(program, dir / "hard-link");
  write_file(dir / "other", "other program", fs::perms(0755));
  write_file(dir / "a-file", "x");

  struct Case {
    const char* name;
    std::string marker_text;  // written to dir/marker unless `marker` is given
    fs::path marker = "";
    bool owned;
  };
  // A marker that is missing, or whose path runs through a plain file, means not packaged. A
  // folder in its place exists but cannot be read as a list, and that counts as packaged, so a
  // doubtful marker stops self-update. The hard link case also shows that a last line without a
  // newline is read.
  const std::vector<Case> cases = {
      {"no marker", "", dir / "missing-marker", false},
      {"marker path through a file", "", dir / "a-file" / "marker", false},
      {"marker names the program", (dir / "other").string() + "\n" + program.string() + "\n", "", true},
      {"marker names it through a link", (dir / "link-to-farwick").string() + "\n", "", true},
      {"marker names a hard link of it", (dir / "hard-link").string(), "", true},
      {"marker names other files only", (dir / "other").string() + "\n/usr/bin/no-such-program\n", "", false},
      {"relative names do not count", "farwick\n", "", false},
      {"empty marker", "", "", false},
      {"a folder in place of the marker", "", dir.path(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path marker = c.marker;
    // An empty path stands for the usual case: the text goes into `dir/marker`. The cases about
    // the path itself name their own and leave the text empty.
    if (marker.empty()) {
      marker = dir / "marker";
      write_file(marker, c.marker_text);
    }
    EXPECT_EQ(installed_by_package(program, marker), c.owned);
  }
}

// Runs the same check against the same signed release twice. Only the marker's contents differ, so
// it alone decides between announcing the release and installing it.
TEST(PackageOwned, APackagedProgramIsToldAboutTheReleaseButNeverReplaced) {
  MinisignKey key;
  ReleaseServer server;
  const std::string package = make_tar_gz({file_entry("farwick", kNewProgram, 0700)});
  server.put("farwick.tar.gz", package);
  // The manifest carries the signature as base64 of the whole signature text, which itself has
  // base64 lines inside.
  server.put("latest.json", manifest_json("v0.2.0", "{" +
                                                        platform_entry("linux-x86_64-tar", server.url("/farwick.tar.gz"),
                                                                       base64(key.sign(package))) +
                                                        "}"));
  struct Case {
    const char* name;
    bool packaged;
    std::string found;
    std::vector<std::string> log;
  };
  // The packaged case comes first. Both cases share one server, so no download made for the plain
  // executable can be in the request list when the packaged case checks it.
  const std::vector<Case> cases = {
      {"from the package", true, "0.2.0 (install it with your package manager)",
       {"[updater] Update available: v0.2.0 (install it with your package manager)"}},
      {"plain executable", false, "0.2.0",
       {"[updater] Update available: v0.2.0", "[updater] Update installed, restart to apply"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledProgram program;
    // The marker gets a folder of its own, because the program's folder must list nothing but
    // `farwick` at the end.
    TempDir marker_dir;
    const fs::path marker = marker_dir / "installed-from-package";
    // For the plain executable the marker exists but names another path, so its mere presence must
    // not block the update.
    write_file(marker, c.packaged ? program.path().string() + "\n" : "/usr/bin/farwick\n");
    auto settings = test_settings({server.url("/latest.json")}, key.pubkey_base64(), program.path());
    settings.package_marker = marker;

    auto out = run_check(settings);
    ASSERT_TRUE(out.result) << out.result.error();
    EXPECT_EQ(out.result.value(), std::optional<std::string>(c.found));
    EXPECT_EQ(out.log, c.log);
    bool fetched = false;
    for (auto& r : server.requests()) fetched |= r.path == "/farwick.tar.gz";
    // A packaged program must not even have its package downloaded, which its unchanged file alone
    // would not show.
    EXPECT_EQ(fetched, !c.packaged);
    if (c.packaged) {
      EXPECT_EQ(read_file(program.path()), program.original());
    } else {
      EXPECT_EQ(run_process({program.path().string()}), 42);
    }
    EXPECT_EQ(program.folder_listing(), std::vector<std::string>{"farwick"});
  }
}

}  // namespace
}  // namespace farwick
