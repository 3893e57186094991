// `farwick`: the headless program, linked without GTK or WebKitGTK so that servers, `farwick
// login` and `farwick --headless` never load them. When the desktop is wanted it becomes the
// tray program (`farwick-tray`) by exec, which keeps the pid, the arguments and the environment.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "lib/launch_options.hpp"
#include "lib/run.hpp"

namespace {

constexpr const char* kTrayName = "farwick-tray";

bool wants_desktop(int argc, char** argv) {
  const auto options = farwick::parse_launch_options(std::vector<std::string>(argv, argv + argc));
  // A mistyped argument is reported by run() without starting anything.
  return !(options.error || options.headless || options.help || options.version || options.login ||
           options.setup || options.phone_link || options.projects || options.encryption ||
           options.pair || options.sessions || options.resume || options.approval_server);
}

// Beside this executable (a build folder, ~/.local/bin), then the private folder of the same
// prefix (<prefix>/lib/farwick), then where the package puts it.
std::vector<std::filesystem::path> tray_candidates() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && self.has_parent_path()) {
    out.push_back(self.parent_path() / kTrayName);
    out.push_back(self.parent_path().parent_path() / "lib" / "farwick" / kTrayName);
  }
  out.push_back(std::filesystem::path("/usr/lib/farwick") / kTrayName);
  return out;
}

// Returns only when no tray program could be started; says why on stderr.
void exec_tray(char** argv) {
  for (const auto& path : tray_candidates()) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    ::execv(path.c_str(), argv);
    const int err = errno;
    std::cerr << "farwick: cannot start the tray program " << path.string() << ": " << std::strerror(err)
              << "; running headless (Ctrl-C to stop)\n";
    return;
  }
  std::cerr << "farwick: the tray program (" << kTrayName
            << ") is not installed; running headless (Ctrl-C to stop)\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (wants_desktop(argc, argv)) {
    if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) {
      exec_tray(argv);
    } else {
      std::cerr << "farwick: cannot open the display; running headless (Ctrl-C to stop)\n";
    }
  }
  return farwick::run(argc, argv, nullptr);
}
