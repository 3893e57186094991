// Shared pieces of the updater tests: temp folders, child processes, tar.gz packages, minisign keys
// made by the real minisign tool, and the release host stand-in (release_server.py).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace farwick::update_test {

namespace fs = std::filesystem;

// Owns a fresh folder and removes it with its contents on destruction. Copying is deleted because
// two owners would remove the same folder.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so the pattern must be a modifiable
    // string.
    std::string pattern = (fs::temp_directory_path() / "farwick-updates-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    // Resolves symlinks in the temp path, so paths built from it have no linked parent folders.
    path_ = fs::canonical(pattern);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A file that is missing or cannot be opened reads as an empty string. ReleaseServer relies on
// this for a port file that never appeared.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces existing contents but does not create parent folders. The mode is set explicitly after
// closing, so the umask has no effect on it.
inline void write_file(const fs::path& p, std::string_view data, fs::perms mode = fs::perms(0644)) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  fs::permissions(p, mode);
}

// Starts a child process; it is killed when the test process ends, however it ends.
inline pid_t start_process(const std::vector<std::string>& argv, bool quiet = true) {
  // Built before the fork, so the child does not have to allocate memory. The pointers refer to
  // strings in `argv`, which outlives their use here.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Covers a parent that died between fork and prctl: the death signal would never come, but the
    // parent id has already changed.
    if (::getppid() != parent) ::_exit(127);
    // Standard input is always /dev/null, so a tool that asks for input reads end of file instead
    // of blocking the test.
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    if (quiet) {
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Returns the exit code, or -1 when a signal ended the child. A program that could not be started
// gives 127, from the child's _exit.
inline int run_process(const std::vector<std::string>& argv) {
  const pid_t pid = start_process(argv);
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so EINTR means waiting again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string base64(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends. Five bytes give 4 * 2 + 1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned count leaves out the NUL, so five input bytes end as 8 characters.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// One archive member as make_tar_gz writes it. `data` is used for File alone and `link` for the
// two link kinds. Paths and targets go in unchecked, so a test can build entries that point
// outside the package.
struct TarEntry {
  enum Kind { File, Folder, Symlink, Hardlink, Fifo, CharDevice };
  std::string path;
  Kind kind = File;
  std::string data;  // file contents
  std::string link;  // symlink or hardlink target
  int mode = 0755;
};

inline TarEntry file_entry(std::string path, std::string data, int mode = 0755) {
  return {std::move(path), TarEntry::File, std::move(data), "", mode};
}
inline TarEntry folder_entry(std::string path) { return {std::move(path), TarEntry::Folder, "", "", 0755}; }
inline TarEntry symlink_entry(std::string path, std::string target) {
  return {std::move(path), TarEntry::Symlink, "", std::move(target), 0777};
}
inline TarEntry hardlink_entry(std::string path, std::string target) {
  return {std::move(path), TarEntry::Hardlink, "", std::move(target), 0755};
}
// For the kinds with neither contents nor target, Fifo and CharDevice.
inline TarEntry special_entry(std::string path, TarEntry::Kind kind) { return {std::move(path), kind, "", "", 0644}; }

// A gzip-compressed pax tar, written by libarchive.
inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  std::string out;
  archive_write_set_bytes_in_last_block(a.get(), 1);  // no padding to a whole block
  // libarchive hands over compressed blocks as they fill. The callback appends them to `out` and
  // returns the full count, which tells libarchive that everything was taken.
  archive_write_open(
      a.get(), &out, nullptr,
      [](archive*, void* sink, const void* data, size_t n) -> la_ssize_t {
        static_cast<std::string*>(sink)->append(static_cast<const char*>(data), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case TarEntry::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The tar header holds the size, so it must be set before the header is written; the data
        // follows afterwards.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Folder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.link.c_str());
        break;
      case TarEntry::Hardlink:
        // A hard link is stored as a regular file entry that names its target and has no data of
        // its own.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.link.c_str());
        break;
      case TarEntry::Fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
      case TarEntry::CharDevice:
        archive_entry_set_filetype(entry.get(), AE_IFCHR);
        archive_entry_set_rdev(entry.get(), makedev(1, 3));
        break;
    }
    EXPECT_EQ(archive_write_header(a.get(), entry.get()), ARCHIVE_OK) << archive_error_string(a.get());
    if (e.kind == TarEntry::File && !e.data.empty())
      archive_write_data(a.get(), e.data.data(), e.data.size());
  }
  // Closing flushes the end of the tar and gzip streams into `out`; returning before it would give
  // a truncated package.
  archive_write_close(a.get());
  return out;
}

// A key pair made by Debian's minisign tool (unencrypted secret key), and signatures made with it.
class MinisignKey {
 public:
  // Writes both key files into the object's own folder; -W leaves the secret key without a
  // password, so signing needs no input.
  MinisignKey() {
    EXPECT_EQ(run_process({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s",
                           (dir_ / "key.sec").string()}),
              0);
  }
  std::string public_key_file() const { return read_file(dir_ / "key.pub"); }
  // Encodes the complete public key file, comment line included, which is the form the updater
  // setting takes.
  std::string pubkey_base64() const { return base64(public_key_file()); }

  // The .minisig text: prehashed by default, the legacy algorithm with `legacy`.
  std::string sign(std::string_view data, bool legacy = false, const std::string& trusted_comment = "release") const {
    // Every call overwrites the same two files, so calls on one key must not overlap. The
    // signature is returned as text and stays valid after the next call.
    const fs::path file = dir_ / "signed", sig = dir_ / "signed.minisig";
    write_file(file, data);
    std::vector<std::string> argv = {"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m",
                                     file.string(), "-x", sig.string(), "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    EXPECT_EQ(run_process(argv), 0);
    return read_file(sig);
  }

 private:
  TempDir dir_;
};

// release_server.py over a folder of files, on a free loopback port.
class ReleaseServer {
 public:
  // The script gets the folder to serve, the file for its port and the file for its request log.
  // Its output is not silenced, so its errors show up in the test output.
  ReleaseServer() {
    pid_ = start_process({"python3", std::string(FARWICK_SOURCE_DIR) + "/tests/updates/release_server.py",
                          root().string(), (state_ / "port").string(), (state_ / "requests").string()},
                         false);
    // The port file is the sign that the server is up. It is polled every 20 ms for at most 60
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(state_ / "port") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    port_ = read_file(state_ / "port");
    // EXPECT, because a fatal assertion returns from the function and cannot be used in a
    // constructor.
    EXPECT_FALSE(port_.empty()) << "the release server did not start";
  }
  ~ReleaseServer() {
    ::kill(pid_, SIGTERM);
    // Waiting for the process to end means the folders, destroyed after this body, are not removed
    // while it still uses them.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  fs::path root() const { return files_.path(); }
  // `path` needs its leading slash, since it directly follows the port; an empty path gives the
  // bare address.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }
  void put(const std::string& name, std::string_view data) const { write_file(files_ / name, data); }

  struct Seen {
    std::string path, accept, user_agent;
  };
  // Reads the whole log again on each call, so the list covers all requests since the start, not
  // just new ones. Each line holds path, accept and user agent separated by tabs; a field absent
  // from the line stays empty.
  std::vector<Seen> requests() const {
    std::vector<Seen> out;
    std::istringstream in(read_file(state_ / "requests"));
    for (std::string line; std::getline(in, line);) {
      Seen s;
      std::istringstream fields(line);
      std::getline(fields, s.path, '\t');
      std::getline(fields, s.accept, '\t');
      std::getline(fields, s.user_agent, '\t');
      out.push_back(s);
    }
    return out;
  }

 private:
  TempDir files_;
  // Kept apart from the served folder, so the port file and the request log are not among the
  // files on offer.
  TempDir state_;
  std::string port_;
  pid_t pid_ = -1;
};

}  // namespace farwick::update_test
