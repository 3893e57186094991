#include "updates/package_install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "updates/file_set_replace.hpp"
#include "updates/package_unpack.hpp"
#include "updates/release_programs.hpp"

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

// The release's programs to put in place, each given its mode and written to disk: the installed
// program itself, and every other program of the release the package carries. A program not yet
// beside the installed one is added only in a folder that holds the launcher (a plain install
// such as ~/.local/bin); elsewhere (<prefix>/lib/farwick) only what is there is replaced.
Result<std::vector<StagedFile>> stage_programs(const fs::path& unpacked, const fs::path& folder,
                                                const std::string& installed_name, mode_t installed_mode) {
  struct stat launcher {};
  const bool launcher_folder = installed_name == kLauncherProgram ||
                               ::lstat((folder / std::string(kLauncherProgram)).c_str(), &launcher) == 0;
  std::vector<std::string> names(kReleasePrograms.begin(), kReleasePrograms.end());
  if (std::find(names.begin(), names.end(), installed_name) == names.end())
    names.push_back(installed_name);  // a renamed copy of the program, put in place last
  std::vector<StagedFile> staged;
  for (const std::string& name : names) {
    const fs::path fresh = unpacked / name;
    const fs::path target = folder / name;
    struct stat st {};
    if (::lstat(fresh.c_str(), &st) != 0) continue;  // not in this release
    if (!S_ISREG(st.st_mode)) return Error{"the update package's `" + name + "` is not a file"};
    mode_t mode = installed_mode;
    struct stat current {};
    if (::lstat(target.c_str(), &current) == 0) {
      if (!S_ISREG(current.st_mode))
        return Error{target.string() + " is not a plain file; install the update by hand"};
      mode = current.st_mode & 0777;
    } else if (errno != ENOENT) {
      return Error{"could not look at " + target.string() + ": " + errno_text(errno)};
    } else if (name != installed_name && !launcher_folder) {
      continue;
    }
    if (::chmod(fresh.c_str(), mode) != 0 || !sync_path(fresh, O_RDONLY))
      return Error{"could not prepare the new program: " + errno_text(errno)};
    staged.push_back({fresh, target});
  }
  return staged;
}

// An install cut short (the machine stopped part way) leaves its temporary folder, with a
// release's programs in it, beside the installed ones. The next install removes those left by
// earlier ones; a folder younger than an hour may belong to an install still running elsewhere.
void remove_stale_temp_folders(const fs::path& folder, const std::string& installed_name) {
  auto prefix_of = [](std::string_view name) {
    std::string prefix(".");
    prefix.append(name).append(".update-");
    return prefix;
  };
  std::vector<std::string> prefixes;
  for (std::string_view program : kReleasePrograms) prefixes.push_back(prefix_of(program));
  prefixes.push_back(prefix_of(installed_name));
  const auto stale_before = fs::file_time_type::clock::now() - std::chrono::hours(1);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    const bool ours = std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) {
      return entry.size() == p.size() + 6 && entry.compare(0, p.size(), p) == 0;
    });
    std::error_code entry_ec;
    if (!ours || !it->is_directory(entry_ec) || it->is_symlink(entry_ec)) continue;
    if (fs::last_write_time(it->path(), entry_ec) > stale_before || entry_ec) continue;
    fs::remove_all(it->path(), entry_ec);
  }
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
  if (!bundle) remove_stale_temp_folders(folder, name);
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

  auto staged = stage_programs(temp.path(), folder, name, old.st_mode & 0777);
  if (!staged) return Error{staged.error()};
  auto replaced = replace_file_set(staged.value());
  if (!replaced) return Error{"could not replace the installed program: " + replaced.error()};
  sync_path(folder, O_RDONLY | O_DIRECTORY);  // makes the renames themselves durable; best effort
  return true;
}

}  // namespace farwick
