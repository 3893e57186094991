#include "updates/package_install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "updates/package_unpack.hpp"

namespace farwick {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int e) { return std::generic_category().message(e); }

// Removes the temporary folder, and with it anything unpacked or swapped out, on every path.
class TempFolder {
 public:
  explicit TempFolder(fs::path p) : path_(std::move(p)) {}
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool sync_path(const fs::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Swaps two folders in one step; falls back to two renames where the file system cannot exchange.
Result<bool> swap_folders(const fs::path& fresh, const fs::path& installed, const fs::path& old_copy) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS)
    return Error{"could not replace the installed program: " + errno_text(errno)};
  if (::rename(installed.c_str(), old_copy.c_str()) != 0)
    return Error{"could not replace the installed program: " + errno_text(errno)};
  if (::rename(fresh.c_str(), installed.c_str()) != 0) {
    const int e = errno;
    ::rename(old_copy.c_str(), installed.c_str());
    return Error{"could not replace the installed program: " + errno_text(e)};
  }
  return true;
}

}  // namespace

Result<bool> install_package(std::string_view package, const fs::path& install_path) {
  if (install_path.empty()) return Error{"the installed program could not be located"};
  std::error_code ec;
  // Replace the real file, not a symlink that leads to it.
  const fs::path installed = fs::weakly_canonical(fs::absolute(install_path, ec), ec);
  struct stat old {};
  if (ec || ::lstat(installed.c_str(), &old) != 0)
    return Error{"the installed program was not found at " + install_path.string()};
  const bool bundle = S_ISDIR(old.st_mode);
  if (!bundle && !S_ISREG(old.st_mode))
    return Error{"the installed program is neither a file nor a folder: " + installed.string()};

  const fs::path folder = installed.parent_path();
  const std::string name = installed.filename().string();
  std::string pattern = (folder / ("." + name + ".update-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    return Error{"the install location " + folder.string() + " is not writable (" + errno_text(errno) +
                 "); install the update by hand"};
  }
  TempFolder temp(pattern);

  auto unpacked = unpack_package(package, temp.path());
  if (!unpacked) return Error{"the update package could not be unpacked: " + unpacked.error()};

  const fs::path fresh = temp.path() / name;
  struct stat st {};
  if (::lstat(fresh.c_str(), &st) != 0 || (bundle ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) {
    return Error{std::string("the update package has no ") + (bundle ? "folder" : "file") + " named `" + name +
                 "` at its top level"};
  }

  if (bundle) return swap_folders(fresh, installed, temp.path() / (name + ".old"));

  if (::chmod(fresh.c_str(), old.st_mode & 0777) != 0 || !sync_path(fresh, O_RDONLY))
    return Error{"could not prepare the new program: " + errno_text(errno)};
  if (::rename(fresh.c_str(), installed.c_str()) != 0)
    return Error{"could not replace the installed program: " + errno_text(errno)};
  sync_path(folder, O_RDONLY | O_DIRECTORY);  // makes the rename itself durable; best effort
  return true;
}

}  // namespace farwick
