// One read-change-write at a time on a settings folder's files, across threads and processes.
#pragma once

#include <filesystem>

#include "platform/result.hpp"

namespace farwick {

// An exclusive flock on the folder while it lives (each lock is its own open file description, so
// two in one process exclude each other too). The folder is created owner-only when missing.
class FolderLock {
 public:
  static Result<FolderLock> take(const std::filesystem::path& folder);
  FolderLock(FolderLock&& o) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace farwick
