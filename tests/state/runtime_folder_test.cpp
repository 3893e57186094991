// The private folder that holds the approval socket: made owner-only, and refused when someone
// else could have prepared it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "state/runtime_folder.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

// Checks that a private folder ends up as a real folder, owned by this user and with mode 0700, or
// is refused with an Io error. Each case first puts something at the path and then calls
// ensure_private_folder; the second test covers where the folder is placed. The helper uses lstat,
// so a link is judged as itself and not by what it points to.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(RuntimeFolder, MadeOwnerOnlyOrRefused) {
  testing::Sandbox box;
  const auto root = box.root();
  struct Case {
    const char* name;
    // Puts the case's starting state at the path; an empty function leaves nothing there.
    std::function<void(const std::filesystem::path&)> prepare;
    bool ok;
  };
  const Case cases[] = {
      {"missing: made", [](const auto&) {}, true},
      {"ours, open to others: narrowed",
       [](const auto& p) {
         std::filesystem::create_directory(p);
         ::chmod(p.c_str(), 0777);
       },
       true},
      {"a file in its place", [&](const auto& p) { box.write(p, "x"); }, false},
      {"a link to a folder",
       [&](const auto& p) {
         // The target is a proper folder of ours, so the link itself is the only ground for
         // refusal.
         std::filesystem::create_directory(root / "elsewhere");
         std::filesystem::create_directory_symlink(root / "elsewhere", p);
       },
       false},
      {"another user's folder",
       [](const auto& p) {
         std::filesystem::create_directory(p);
         ::chmod(p.c_str(), 0700);
         // Giving a folder away needs root. The mode is 0700 already, so the owner is the only
         // thing wrong with it.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << "tests run as root";
       },
       false},
      {"its parent missing", [](const auto&) {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The last case is recognised by its name, so both strings must change together. Its path
    // lacks two levels, and only the last may be made. The other cases get root/0 to root/4, one
    // fresh path each.
    const auto folder = std::string(c.name) == "its parent missing" ? root / "no" / "such" : root / std::to_string(n++);
    c.prepare(folder);
    auto made = ensure_private_folder(folder);
    EXPECT_EQ(made.ok(), c.ok) << c.name << ": " << (made.ok() ? "" : made.error());
    if (c.ok) {
      EXPECT_EQ(mode_of(folder), 0700u) << c.name;
    } else {
      EXPECT_EQ(made.kind(), ErrorKind::Io) << c.name;
    }
  }
}

TEST(RuntimeFolder, InTheSessionsRuntimePlace) {
  testing::Sandbox box;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied at once, because setenv may invalidate the text getenv pointed to; old is used later
  // only to tell whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", box.root().c_str(), 1);
  auto folder = runtime_folder();
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ(folder.value(), box.root() / "farwick");
  EXPECT_EQ(mode_of(folder.value()), 0700u);
  ::setenv("XDG_RUNTIME_DIR", "relative/path", 1);  // not absolute: not used
  // Asks for the place only, so the test makes no folder in the shared /tmp. The user id in the
  // name keeps users apart there.
  EXPECT_EQ(runtime_folder_place(), std::filesystem::path("/tmp") / ("farwick-" + std::to_string(::geteuid())));
  if (old) {
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace farwick
