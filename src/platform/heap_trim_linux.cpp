#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/heap_trim.hpp"

namespace farwick {
namespace {

std::atomic<bool> code_pages_wanted{false};

// One mapping of /proc/self/smaps as far as giving it back goes.
struct Mapping {
  unsigned long start = 0, end = 0;
  bool clean_file_code = false;  // private, not writable, backed by a file
  unsigned long anonymous_kib = 0;
};

void give_back(const Mapping& m) {
  if (!m.clean_file_code || m.anonymous_kib != 0 || m.end <= m.start) return;
  ::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED);
}

}  // namespace

void return_free_heap_pages() { ::malloc_trim(0); }

void return_code_pages_when_idle() { code_pages_wanted = true; }

void return_idle_code_pages() {
  if (!code_pages_wanted) return;
  std::FILE* smaps = std::fopen("/proc/self/smaps", "re");
  if (!smaps) return;
  char line[512];
  Mapping m;
  while (std::fgets(line, sizeof line, smaps)) {
    unsigned long start = 0, end = 0, inode = 0;
    char perms[8] = {};
    char device[16] = {};
    unsigned long long offset = 0;
    if (std::sscanf(line, "%lx-%lx %7s %llx %15s %lu", &start, &end, perms, &offset, device, &inode) == 6) {
      give_back(m);  // the previous mapping, now that all its fields are read
      m = Mapping{start, end, perms[0] == 'r' && perms[1] == '-' && perms[3] == 'p' && inode != 0, 0};
    } else if (std::strncmp(line, "Anonymous:", 10) == 0) {
      m.anonymous_kib = std::strtoul(line + 10, nullptr, 10);
    }
  }
  give_back(m);
  std::fclose(smaps);
}

void share_one_heap() { ::mallopt(M_ARENA_MAX, 1); }

}  // namespace farwick
