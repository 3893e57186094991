// One relay per settings folder: two processes answering the same prompts would run each one
// twice. The lock is an flock on `relay.lock` in the folder, held while the process lives and
// dropped by the kernel however it ends, even by SIGKILL.
#pragma once

#include <filesystem>

#include "platform/result.hpp"

namespace farwick {

class InstanceLock {
 public:
  // The lock, with this process's pid written into the file for the next one's message; or
  // Failed "another Farwick (pid N) is already running with this settings folder" while another
  // process holds it; Io when the file cannot be opened. The folder is made (owner-only) if
  // missing. The descriptor is close-on-exec, so a child such as `claude` never holds the lock.
  static Result<InstanceLock> try_acquire(const std::filesystem::path& folder);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();  // releases it

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace farwick
