// Giving back idle code pages: clean read-only file pages leave the process's resident set and
// come back on the next touch, and nothing the process wrote or holds of its own is lost.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/heap_trim.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;

// The Rss of the mapping that starts at `at`, in KiB, from /proc/self/smaps; -1 when not found.
long resident_kib(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  char want[32];
  std::snprintf(want, sizeof want, "%lx-", reinterpret_cast<unsigned long>(at));
  bool in = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.rfind(want, 0) == 0) {
      in = true;
    } else if (in && line.rfind("Rss:", 0) == 0) {
      return std::stol(line.substr(4));
    }
  }
  return -1;
}

int written_global = 0;

TEST(IdleCodePages, CleanFilePagesGoAndWhatTheProcessWroteStays) {
  Sandbox box;
  constexpr std::size_t kSize = 256 * 1024;
  const auto file = box.root() / "pages";
  box.write(file, std::string(kSize, 'f'));
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* name;
    int prot;            // after the set-up below
    bool modify;         // written through a private copy first (as the loader's relocations are)
    bool shared;
    bool given_back;     // expected: its file pages leave the resident set
  };
  const Case cases[] = {
      {"read-only, clean", PROT_READ, false, false, true},
      {"read-only, written before (a copy of its own)", PROT_READ, true, false, false},
      {"writable, written (a copy of its own)", PROT_READ | PROT_WRITE, true, false, false},
      {"writable, only read", PROT_READ | PROT_WRITE, false, false, false},
      {"shared, read-only", PROT_READ, false, true, false},
  };
  struct Mapped {
    char* at;
    const Case* c;
  };
  std::vector<Mapped> maps;
  for (const Case& c : cases) {
    void* at = c.shared ? ::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, fd, 0)
                        : ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    ASSERT_NE(at, MAP_FAILED) << c.name;
    char* bytes = static_cast<char*>(at);
    volatile char sum = 0;
    for (std::size_t i = 0; i < kSize; i += 4096) sum = sum + bytes[i];  // resident
    if (c.modify) std::memset(bytes, 'w', kSize);
    ASSERT_EQ(::mprotect(at, kSize, c.prot), 0) << c.name;
    maps.push_back({bytes, &c});
  }
  written_global = 41;

  // Off until the program asks for it.
  return_idle_code_pages();
  for (const auto& m : maps) EXPECT_GE(resident_kib(m.at), 256) << m.c->name;

  return_code_pages_when_idle();
  return_idle_code_pages();
  for (const auto& m : maps) {
    SCOPED_TRACE(m.c->name);
    const long kib = resident_kib(m.at);
    if (m.c->given_back) {
      EXPECT_LT(kib, 64);
    } else {
      EXPECT_GE(kib, 256);
    }
    const char want = m.c->modify ? 'w' : 'f';
    EXPECT_EQ(std::string(m.at, 16), std::string(16, want));
    EXPECT_EQ(m.at[kSize - 1], want);
  }
  // The program's own code and data go on as before.
  EXPECT_EQ(++written_global, 42);
  std::ostringstream out;
  out << "still " << written_global;
  EXPECT_EQ(out.str(), "still 42");
  for (const auto& m : maps) ::munmap(m.at, kSize);
  ::close(fd);
}

}  // namespace
}  // namespace farwick
