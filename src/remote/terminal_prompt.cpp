#include "remote/terminal_prompt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iostream>

#include "platform/terminal_line.hpp"
#include "platform/text.hpp"

namespace farwick::remote {
namespace {

std::string without_line_break(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::optional<std::string> ask_line(const char* label, bool echo) {
  auto line = read_terminal_line(label, echo);
  if (!line) return std::nullopt;
  return without_line_break(std::move(*line));
}

bool means_yes(std::string_view answer) {
  auto text = std::string(trim_unicode_space(answer));
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text == "y" || text == "yes";
}

TerminalLines::TerminalLines(Executor ex) : in_(std::move(ex)) {
  // A description of its own of the terminal stdin is, so that it can be non-blocking (as the
  // reactor needs) while stdin stays blocking for ask_line and for the shell afterwards.
  const char* name = stdin_is_terminal() ? ::ttyname(STDIN_FILENO) : nullptr;
  if (!name) return;
  if (const int fd = ::open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); fd >= 0) {
    asio::error_code ec;
    in_.assign(fd, ec);
    if (ec) ::close(fd);
  }
}

Task<std::optional<std::string>> TerminalLines::next() {
  for (;;) {
    if (!in_.is_open()) co_return std::nullopt;
    // Read only here, never by the reactor: a wait that is cancelled takes nothing. A terminal in
    // its usual (canonical) mode hands over one line per read, and nothing before its Enter.
    char buf[4096];
    const ssize_t n = ::read(in_.native_handle(), buf, sizeof buf);
    if (n > 0) co_return without_line_break(std::string(buf, static_cast<std::size_t>(n)));
    if (n == 0) co_return std::nullopt;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::nullopt;  // the terminal is gone
    auto [ec] = co_await in_.async_wait(asio::posix::stream_descriptor::wait_read, as_tuple_awaitable);
    if (ec) co_return std::nullopt;
  }
}

}  // namespace farwick::remote
