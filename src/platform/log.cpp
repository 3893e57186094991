#include "platform/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace farwick {

void log_line(std::string_view line) {
  static std::mutex mu;
  std::string out(line);
  out += '\n';
  std::lock_guard lk(mu);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace farwick
