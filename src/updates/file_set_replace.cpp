#include "updates/file_set_replace.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace farwick {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int e) { return std::generic_category().message(e); }

enum class Step { Exchanged, BackedUp, Added };

struct Done {
  const StagedFile* file;
  Step step;
  fs::path backup;  // Step::BackedUp: the hard link that keeps the old file
};

// One file: swapped with its target in one step where the file system can; else the old file is
// kept through a hard link before the rename, so the target never goes missing.
Result<Done> replace_one(const StagedFile& f) {
  struct stat st {};
  if (::lstat(f.target.c_str(), &st) != 0) {
    if (errno != ENOENT) return Error{errno_text(errno), ErrorKind::Io};
    if (::renameat2(AT_FDCWD, f.fresh.c_str(), AT_FDCWD, f.target.c_str(), RENAME_NOREPLACE) == 0)
      return Done{&f, Step::Added, {}};
    if (errno != EINVAL && errno != ENOSYS) return Error{errno_text(errno), ErrorKind::Io};
    if (::rename(f.fresh.c_str(), f.target.c_str()) != 0) return Error{errno_text(errno), ErrorKind::Io};
    return Done{&f, Step::Added, {}};
  }
  if (::renameat2(AT_FDCWD, f.fresh.c_str(), AT_FDCWD, f.target.c_str(), RENAME_EXCHANGE) == 0)
    return Done{&f, Step::Exchanged, {}};
  if (errno != EINVAL && errno != ENOSYS) return Error{errno_text(errno), ErrorKind::Io};
  fs::path backup = f.fresh;
  backup += ".old";
  if (::link(f.target.c_str(), backup.c_str()) != 0) return Error{errno_text(errno), ErrorKind::Io};
  if (::rename(f.fresh.c_str(), f.target.c_str()) != 0) {
    const int e = errno;
    ::unlink(backup.c_str());
    return Error{errno_text(e), ErrorKind::Io};
  }
  return Done{&f, Step::BackedUp, std::move(backup)};
}

void undo(const Done& d) {
  const StagedFile& f = *d.file;
  switch (d.step) {
    case Step::Exchanged:
      ::renameat2(AT_FDCWD, f.fresh.c_str(), AT_FDCWD, f.target.c_str(), RENAME_EXCHANGE);
      break;
    case Step::BackedUp:
      ::rename(d.backup.c_str(), f.target.c_str());
      break;
    case Step::Added:
      ::rename(f.target.c_str(), f.fresh.c_str());
      break;
  }
}

}  // namespace

Result<bool> replace_file_set(const std::vector<StagedFile>& files) {
  std::vector<Done> done;
  for (const auto& f : files) {
    auto step = replace_one(f);
    if (!step) {
      for (auto it = done.rbegin(); it != done.rend(); ++it) undo(*it);
      return Error{"could not replace " + f.target.string() + ": " + step.error(), ErrorKind::Io};
    }
    done.push_back(std::move(step.value()));
  }
  return true;
}

}  // namespace farwick
