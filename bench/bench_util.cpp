/*
 * Turns raw samples and /proc text into the figures the benchmark programs print. Samples go
 * through summarize, and its numbers go through fmt or fmt_bytes into the cells that print_table
 * lays out on standard output. The process readers open /proc afresh on each call and keep nothing
 * in between, so a caller measures a span by reading twice and subtracting. A process that has
 * exited reads as empty text, which the numeric readers turn into -1 instead of an exception.
 */
#include "bench_util.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <sstream>

namespace farwick::bench {

Summary summarize(std::vector<double> v) {
  Summary s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  // The rank is 1-based, hence the -1 on the index: 50 samples at p = 0.95 give ceil(47.5) = 48,
  // which is v[47]. An even count is not averaged: the p50 of 4 samples is the second. It needs v
  // sorted and not empty.
  auto rank = [&](double p) {
    std::size_t k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(k, 1, v.size()) - 1];
  };
  s.mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  s.p50 = rank(0.50);
  s.p95 = rank(0.95);
  s.min = v.front();
  s.max = v.back();
  return s;
}

void print_table(const std::string& title, const std::vector<std::string>& header,
                 const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width(header.size(), 0);
  for (std::size_t i = 0; i < header.size(); ++i) width[i] = header[i].size();
  for (auto& r : rows) {
    // The header fixes the number of columns: extra cells in a row are neither measured nor
    // printed, and a short row is filled with blanks. Widths count bytes.
    for (std::size_t i = 0; i < r.size() && i < width.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out = "|";
    for (std::size_t i = 0; i < width.size(); ++i) {
      const std::string c = i < cells.size() ? cells[i] : "";
      // First column left, numbers right.
      out += ' ' + (i == 0 ? c + std::string(width[i] - c.size(), ' ') : std::string(width[i] - c.size(), ' ') + c) + " |";
    }
    return out;
  };
  std::cout << "\n" << title << "\n" << line(header) << "\n|";
  for (auto w : width) std::cout << std::string(w + 2, '-') << "|";
  std::cout << "\n";
  for (auto& r : rows) std::cout << line(r) << "\n";
  std::cout << std::flush;
}

std::string fmt(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string fmt_bytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB"};
  int u = 0;
  // 6291456 is divided twice and prints as "6.0 MiB"; plain bytes get no decimals. The bound on u
  // keeps larger values in GiB, and abs lets a negative difference scale too.
  while (std::abs(bytes) >= 1024 && u < 3) {
    bytes /= 1024;
    ++u;
  }
  return fmt(bytes, u == 0 ? 0 : 1) + " " + units[u];
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

namespace {

std::string read_all(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Fields of /proc/PID/stat after the command name (which may hold spaces and parentheses).
std::vector<std::string> stat_fields(pid_t pid) {
  const std::string text = read_all("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(text.substr(close + 2));
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;  // out[0] is field 3 (state)
}

}  // namespace

double cpu_seconds(pid_t pid) {
  auto f = stat_fields(pid);
  // Field 14 sits at f[11] because f[0] is field 3. At 100 ticks per second, 150 user and 50
  // system ticks give 2.0 s.
  if (f.size() < 13) return -1;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(f[11]) + std::stod(f[12])) / ticks;  // fields 14 and 15
}

long status_kib(pid_t pid, const char* field) {
  std::istringstream in(read_all("/proc/" + std::to_string(pid) + "/status"));
  const std::string want = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(want, 0) == 0) return std::stol(line.substr(want.size()));
  }
  return -1;
}

long pss_kib(pid_t pid) {
  std::istringstream in(read_all("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  for (std::string line; std::getline(in, line);) {
    // The colon matters: it keeps out lines such as Pss_Anon, which hold only a part of the total.
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  }
  return -1;
}

std::string comm_of(pid_t pid) {
  std::string c = read_all("/proc/" + std::to_string(pid) + "/comm");
  while (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

std::vector<pid_t> descendants(pid_t root) {
  // Maps parent to child. /proc is read once into this map and the tree is then walked in memory,
  // so processes started later are missed.
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (!end || *end || pid <= 0) continue;
      auto f = stat_fields(static_cast<pid_t>(pid));
      // f[1] is the parent's pid. Zombies are left out, as they hold no memory to measure.
      if (f.size() < 2 || f[0] == "Z") continue;
      children.emplace(static_cast<pid_t>(std::stol(f[1])), static_cast<pid_t>(pid));
    }
    ::closedir(d);
  }
  std::vector<pid_t> out, todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [a, b] = children.equal_range(p);
    for (auto it = a; it != b; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

long own_hwm_kib() { return status_kib(::getpid(), "VmHWM"); }

bool take_flag(std::vector<char*>& args, std::string_view flag) {
  const auto before = args.size();
  // Compares text, not pointers. The arguments must hold no null entry, so argv's terminator stays
  // out.
  std::erase_if(args, [&](const char* a) { return flag == a; });
  return args.size() != before;
}

}  // namespace farwick::bench
