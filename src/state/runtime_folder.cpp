#include "state/runtime_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "state/paths.hpp"

namespace farwick {

Result<void> ensure_private_folder(const std::filesystem::path& folder) {
  auto fail = [&](const std::string& why) {
    return Error{"Could not use the folder " + path_text(folder) + ": " + why, ErrorKind::Io};
  };
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return fail(std::strerror(errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail("it is not a folder");
  if (st.st_uid != ::geteuid()) return fail("it belongs to another user");
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return fail(std::strerror(errno));
  return {};
}

Result<std::filesystem::path> runtime_folder() {
  auto folder = runtime_folder_place();
  if (auto made = ensure_private_folder(folder); !made) return made.failure();
  return folder;
}

}  // namespace farwick
