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
// Resident pages just after the last give-back; 0 before the first.
std::atomic<long> resident_after_give_back{0};
// Less growth than this since the last give-back is left alone: an idle beat faults back the few
// pages it uses, and reading smaps and faulting them in again every beat would cost more CPU
// than those pages are worth.
constexpr long kRegrowthPages = 256;  // 1 MiB

// The process's resident pages from /proc/self/statm (one short read); -1 when it cannot be read.
long resident_pages() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (!statm) return -1;
  long size = 0, resident = -1;
  if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2) resident = -1;
  std::fclose(statm);
  return resident;
}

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
  const long before = resident_pages();
  const long last = resident_after_give_back;
  if (before >= 0 && last > 0 && before - last < kRegrowthPages) return;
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
  resident_after_give_back = resident_pages();
}

void share_one_heap() { ::mallopt(M_ARENA_MAX, 1); }

}  // namespace farwick
