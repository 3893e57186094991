// Small helpers shared by the benchmark tools: summary statistics, a plain text table, and
// reading a process's CPU time and memory from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace farwick::bench {

struct Summary {
  std::size_t n = 0;
  double mean = 0, p50 = 0, p95 = 0, min = 0, max = 0;
};

// Percentiles by the nearest-rank rule, so a p95 is always a value that was measured.
Summary summarize(std::vector<double> values);

// A fixed-width table: the header row, a rule, then the rows; columns sized to their widest cell.
void print_table(const std::string& title, const std::vector<std::string>& header,
                 const std::vector<std::vector<std::string>>& rows);

std::string fmt(double v, int decimals = 2);
std::string fmt_bytes(double bytes);  // "12.3 MiB"

double seconds_since(std::chrono::steady_clock::time_point t0);

// utime + stime of one process in seconds; negative when it is gone.
double cpu_seconds(pid_t pid);
// A "Vm...:" line of /proc/PID/status in KiB (VmHWM, VmRSS); -1 when absent.
long status_kib(pid_t pid, const char* field);
// Proportional set size from /proc/PID/smaps_rollup, KiB; -1 when unreadable.
long pss_kib(pid_t pid);
std::string comm_of(pid_t pid);
// Every live process below `pid` (children, grandchildren, ...).
std::vector<pid_t> descendants(pid_t pid);

// VmHWM of the calling process, KiB.
long own_hwm_kib();

// Removes every `flag` from the arguments (the rest go on to Google Benchmark); true if one was there.
bool take_flag(std::vector<char*>& args, std::string_view flag);

}  // namespace farwick::bench
