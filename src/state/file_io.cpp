#include "state/file_io.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/log.hpp"
#include "platform/unique_fd.hpp"
#include "state/paths.hpp"

namespace farwick {
namespace {

std::string reason(int err) { return std::strerror(err); }

Error io_error(const char* verb, const std::filesystem::path& path, int err) {
  return Error{std::string("Could not ") + verb + " " + path_text(path) + ": " + reason(err), ErrorKind::Io};
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Creates `tmp_base` + six random letters with O_EXCL, so a leftover of a killed writer or a
// concurrent writer is never reused; unlike mkostemp the kernel applies the umask to `mode`.
int create_temporary(std::string& name, const std::string& tmp_base, unsigned mode) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    name = tmp_base;
    for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

Result<std::string> read_small_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO in place of the file must not hold start-up in open().
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return io_error("read", path, errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return io_error("read", path, errno);
  if (S_ISDIR(st.st_mode)) return io_error("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error{"Could not read " + path_text(path) + ": not a regular file", ErrorKind::Io};
  const Error too_large{"larger than 1 MiB", ErrorKind::Invalid};
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxSmallFileSize) return too_large;
  // Sized from what fstat says plus one byte, to notice a file that grows while it is read; grown
  // while it does, up to one byte past the limit, and judged on what came. (Files here are read on
  // every claim and every second: a buffer of the limit's size each time costs more than the read.)
  std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() > kMaxSmallFileSize) break;
      out.resize(std::min(out.size() * 2, kMaxSmallFileSize + 1));
    }
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxSmallFileSize) return too_large;
  out.resize(got);
  return out;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  auto r = read_small_file(path);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  std::string tmp_name;
  std::string hidden = ".";
  hidden += path.filename().string();
  hidden += ".tmp-";
  const std::string tmp_base = (path.parent_path() / hidden).string();
  UniqueFd fd(create_temporary(tmp_name, tmp_base, mode));
  if (fd.get() < 0) return io_error("save", path, errno);
  int err = 0;
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) err = errno;
  if (::close(fd.release()) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp_name.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp_name.c_str());
    return io_error("save", path, err);
  }
  // Make the rename itself durable.
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<void> save_small_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  // Walk down from the root, creating each missing folder owner-only: under a permissive umask
  // another local user could otherwise replace the files inside.
  std::filesystem::path folder;
  for (const auto& part : path.parent_path()) {
    folder /= part;
    if (::mkdir(folder.c_str(), 0700) == 0) {
      ::chmod(folder.c_str(), 0700);  // the umask may have taken bits the owner needs
    } else if (errno != EEXIST) {
      return io_error("save", path, errno);
    }
  }
  return replace_file_atomically(path, bytes, mode);
}

bool keep_invalid_file(const std::filesystem::path& file, std::string_view tag, const std::string& why,
                       std::string_view then, std::string_view unmoved) {
  std::string start = "[";  // appended: see replace_file_atomically
  start += tag;
  start += "] ";
  start += path_text(file);
  start += " is invalid (";
  start += why;
  start += ")";
  const std::filesystem::path aside = file.string() + ".invalid";
  if (std::rename(file.c_str(), aside.c_str()) != 0) {
    log_line(start + " and could not be kept aside (" + std::strerror(errno) + ")" + std::string(unmoved));
    return false;
  }
  log_line(start + "; kept it as " + path_text(aside.filename()) + " and " + std::string(then));
  return true;
}

}  // namespace farwick
