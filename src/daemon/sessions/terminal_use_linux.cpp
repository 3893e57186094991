/*
 * Builds the process list from /proc, where each process is a folder named by its pid. A process
 * is kept when its command line passes is_cli_command(), its parent is not this process and its
 * working folder can be read; one that ends before its folder is read is passed over.
 */
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "daemon/sessions/terminal_use.hpp"

namespace farwick::sessions {
namespace {

std::optional<std::string> read_small(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buf[4096];
  // The last read() comes up short and fails, yet gcount() still holds its bytes; without that
  // test the tail would be lost.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<std::size_t>(in.gcount()));
    if (out.size() > 256 * 1024) break;
  }
  return out;
}

// The parent's pid from /proc/<pid>/stat: the fourth field, after the name in parentheses.
int parent_of(const std::string& stat) {
  // The name may itself hold spaces and parentheses, as in `7 (a) b) S 3`, so the last `)` ends
  // it; here that gives parent 3.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  int ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

}  // namespace

std::optional<std::vector<CliProcess>> foreign_cli_processes() {
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::vector<CliProcess> out;
  const int self = static_cast<int>(::getpid());
  while (const dirent* d = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string base = std::string("/proc/") + d->d_name;
    auto cmdline = read_small(base + "/cmdline");
    if (!cmdline || cmdline->empty()) continue;
    CliProcess p;
    p.pid = static_cast<int>(pid);
    std::size_t at = 0;
    while (at < cmdline->size()) {
      // Arguments end in NUL bytes: `claude\0-c\0` gives two, and an empty one in between is kept.
      const std::size_t nul = cmdline->find('\0', at);
      p.args.push_back(cmdline->substr(at, nul == std::string::npos ? std::string::npos : nul - at));
      if (nul == std::string::npos) break;
      at = nul + 1;
    }
    if (!is_cli_command(p.args)) continue;
    // Our own runs are ours to know about, not a terminal's.
    const int parent = [&] {
      auto stat = read_small(base + "/stat");
      return stat ? parent_of(*stat) : -1;
    }();
    if (parent == self) continue;
    if (auto comm = read_small("/proc/" + std::to_string(parent) + "/comm")) {
      p.parent = comm->substr(0, comm->find('\n'));
    }
    std::error_code ec;
    p.cwd = std::filesystem::read_symlink(base + "/cwd", ec).string();
    if (ec) continue;  // another user's process, or gone
    out.push_back(std::move(p));
  }
  ::closedir(proc);
  return out;
}

}  // namespace farwick::sessions
