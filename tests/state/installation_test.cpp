// The installation's identity and its single-relay lock, on real files and real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "state/installation_id.hpp"
#include "state/instance_lock.hpp"

// Exercises a per-folder identity file and an exclusive per-folder lock on real temporary folders,
// forked children and a spawned program. Each test makes its own Folder, calls the function under
// test, then compares the answer with the bytes and mode bits on disk. Forked children report to
// the parent through a pipe and end by _exit or SIGKILL, so they never run on into the parent's
// remaining tests.
extern char** environ;

namespace farwick {
namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "farwick-install-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in place, so it needs the string's own
    // writable buffer.
    path = ::mkdtemp(tmpl.data());
  }
  ~Folder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void spill(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Gives the permission bits without the file type. A failed stat gives 0, which equals neither
// 0600 nor 0700, so a missing file fails the comparison.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The size check is needed beside the search: an empty string has no wrong character either, so
// find_first_not_of alone would accept it. Upper-case digits are refused.
bool is_id(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(InstallationId, MadeOnceOwnerOnlyThenKept) {
  Folder dir;
  const fs::path settings = dir.path / "new" / "farwick";  // missing folders are made
  auto first = installation_id(settings);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(is_id(first.value())) << first.value();
  // The file ends with one line break, while the returned value has none.
  EXPECT_EQ(slurp(settings / "installation-id"), first.value() + "\n");
  EXPECT_EQ(mode_of(settings / "installation-id"), 0600u);
  EXPECT_EQ(mode_of(settings), 0700u);
  auto again = installation_id(settings);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), first.value());
  EXPECT_EQ(std::distance(fs::directory_iterator(settings), fs::directory_iterator()), 1) << "no temporary file left";

  // The id belongs to the settings folder: the same process asking for another folder gets another
  // id.
  Folder other;
  auto elsewhere = installation_id(other.path);
  ASSERT_TRUE(elsewhere);
  EXPECT_NE(elsewhere.value(), first.value());
}

TEST(InstallationId, UnusableFileIsReplaced) {
  // Near misses of the stored form: upper-case digits, 31 digits, 33 digits, and a good id
  // followed by two line ends instead of one.
  const std::string unusable[] = {"", "not an id\n", "0123456789ABCDEF0123456789ABCDEF\n",
                                  "0123456789abcdef0123456789abcde\n", "0123456789abcdef0123456789abcdef0\n",
                                  "0123456789abcdef0123456789abcdef\n\n"};
  for (const auto& content : unusable) {
    Folder dir;
    spill(dir.path / "installation-id", content);
    auto id = installation_id(dir.path);
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(is_id(id.value()));
    EXPECT_EQ(slurp(dir.path / "installation-id"), id.value() + "\n") << "was: " << content;
    // A second call must find the replacement on disk; an id that was only returned and not stored
    // would differ here.
    EXPECT_EQ(installation_id(dir.path).value(), id.value());
  }
  Folder kept;
  spill(kept.path / "installation-id", "0123456789abcdef0123456789abcdef");  // no line end: still ours
  EXPECT_EQ(installation_id(kept.path).value(), "0123456789abcdef0123456789abcdef");
}

TEST(InstallationId, UnwritableIsAnIoError) {
  Folder dir;
  spill(dir.path / "plain-file", "x");
  fs::create_directory(dir.path / "blocked");
  fs::create_directory(dir.path / "blocked" / "installation-id");  // a folder in the file's place
  // Two ways to fail: the first path runs through a regular file, so its folder cannot be made;
  // the second has a folder where the id file belongs.
  for (const fs::path& where : {dir.path / "plain-file" / "farwick", dir.path / "blocked"}) {
    auto id = installation_id(where);
    ASSERT_FALSE(id) << where;
    EXPECT_EQ(id.kind(), ErrorKind::Io) << id.error();
  }
}

TEST(InstallationId, ProcessesStartingTogetherAgree) {
  Folder dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<pid_t> kids;
  // All eight children start on the same empty folder, so several can find no id at the same
  // moment. Whoever loses that race must still answer the id that ends up on disk.
  for (int i = 0; i < 8; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto id = installation_id(dir.path);
      // A failure becomes the line "error", which gives a second entry in the set below, or fails
      // the comparison with the file if all children failed. Lines this short are written to a
      // pipe in one piece, so they do not mix.
      const std::string line = (id ? id.value() : "error") + "\n";
      (void)!::write(fds[1], line.data(), line.size());
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  ::close(fds[1]);
  // Waiting before reading works only because the output is small: eight lines of at most 33 bytes
  // are 264 bytes, which the pipe can hold. Children with more to say would block in write while
  // the parent waits for them.
  for (pid_t k : kids) ::waitpid(k, nullptr, 0);
  std::string all;
  char buf[512];
  // The loop ends when read returns 0, which needs every write end closed: the parent's by the
  // close above, the children's by their exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  std::set<std::string> ids;
  for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) ids.insert(all.substr(at, nl - at));
  ASSERT_EQ(ids.size(), 1u) << all;
  EXPECT_EQ(*ids.begin() + "\n", slurp(dir.path / "installation-id"));
}

// A child process that takes the lock, says so on a pipe, and waits to be killed.
pid_t fork_holder(const fs::path& folder) {
  // The caller gets the pid of a live child that holds the lock, and must kill and reap it. A
  // failed pipe, fork or lock gives -1.
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto lock = InstanceLock::try_acquire(folder);
    const char c = lock ? 'y' : 'n';
    (void)!::write(fds[1], &c, 1);
    // The lock stays in this frame, so it is held as long as the loop runs. pause returns after a
    // handled signal, hence the loop.
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char c = 0;
  // Blocks until the child has tried the lock, so the caller never races with it. A child that
  // died first gives end of file and counts as not held.
  const bool held = ::read(fds[0], &c, 1) == 1 && c == 'y';
  ::close(fds[0]);
  // A failed fork has pid -1 and skips this block; kill with -1 would signal every process it may
  // reach.
  if (!held && pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

TEST(InstanceLock, OneHolderPerFolderUntilItDies) {
  Folder dir;
  const pid_t holder = fork_holder(dir.path);
  ASSERT_GT(holder, 0);
  auto refused = InstanceLock::try_acquire(dir.path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "another Farwick (pid " + std::to_string(holder) + ") is already running with this settings folder");
  // A lock held by someone else is Failed; a folder that cannot be used is Io, as the last test
  // shows.
  EXPECT_EQ(refused.kind(), ErrorKind::Failed);

  // SIGKILL leaves no chance to clean up: the kernel drops the lock with the process.
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  // kill only sends the signal. Reaping the child makes sure it is gone before the next attempt.
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  auto mine = InstanceLock::try_acquire(dir.path);
  ASSERT_TRUE(mine) << mine.error();
  // The file now names this process, so the dead holder's pid was replaced.
  EXPECT_EQ(slurp(dir.path / "relay.lock"), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(mode_of(dir.path / "relay.lock"), 0600u);

  // Within one process too; released when the holder goes out of scope.
  EXPECT_FALSE(InstanceLock::try_acquire(dir.path));
  { InstanceLock gone = std::move(mine).value(); }
  // The move handed the lock to gone, whose destructor released it although mine is still in
  // scope.
  EXPECT_TRUE(InstanceLock::try_acquire(dir.path));
}

TEST(InstanceLock, ChildProgramsDoNotKeepIt) {
  Folder dir;
  auto lock = InstanceLock::try_acquire(dir.path);
  ASSERT_TRUE(lock) << lock.error();
  // A program started while the lock is held (as `claude` is) outlives the holder's release.
  pid_t sleeper = -1;
  const char* argv[] = {"sleep", "60", nullptr};
  // No file actions are given, so sleep inherits each descriptor not marked close-on-exec. If the
  // lock's descriptor were among them, sleep could keep the lock held after the release below.
  ASSERT_EQ(::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  { InstanceLock released = std::move(lock).value(); }
  auto again = InstanceLock::try_acquire(dir.path);
  EXPECT_TRUE(again) << again.error();
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

TEST(InstanceLock, UnusableFolderIsAnIoError) {
  Folder dir;
  spill(dir.path / "plain-file", "x");
  fs::create_directory(dir.path / "blocked");
  fs::create_directory(dir.path / "blocked" / "relay.lock");
  for (const fs::path& where : {dir.path / "plain-file" / "farwick", dir.path / "blocked"}) {
    auto lock = InstanceLock::try_acquire(where);
    ASSERT_FALSE(lock) << where;
    EXPECT_EQ(lock.kind(), ErrorKind::Io) << lock.error();
  }
}

}  // namespace
}  // namespace farwick
