#include "support/sandbox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace farwick::testing {
namespace {

std::optional<std::string> env(const char* k) {
  const char* v = std::getenv(k);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore(const char* k, const std::optional<std::string>& v) {
  if (v) {
    ::setenv(k, v->c_str(), 1);
  } else {
    ::unsetenv(k);
  }
}

}  // namespace

Sandbox::Sandbox() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "farwick-test-XXXXXX").string();
  root_ = ::mkdtemp(tmpl.data());
  std::filesystem::create_directories(home());
  old_home_ = env("HOME");
  old_xdg_ = env("XDG_CONFIG_HOME");
  ::setenv("HOME", home().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
}

Sandbox::~Sandbox() {
  restore("HOME", old_home_);
  restore("XDG_CONFIG_HOME", old_xdg_);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void Sandbox::write(const std::filesystem::path& p, const std::string& bytes, unsigned mode) const {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode));
}

std::optional<std::string> Sandbox::read(const std::filesystem::path& p) const {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void run_void_task(std::function<Task<>()> make, std::chrono::seconds deadline, unsigned threads) {
  (void)run_task<bool>([&]() -> Task<bool> {
    co_await make();
    co_return true;
  }, deadline, threads);
}

StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  char tmpl[] = "/tmp/farwick-stdout-XXXXXX";
  int fd = ::mkstemp(tmpl);
  file_ = tmpl;
  saved_ = ::dup(1);
  ::dup2(fd, 1);
  ::close(fd);
}

StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  // gtest reports failures on stdout too: show what was captured when the test has failed.
  if (::testing::Test::HasFailure()) std::fprintf(stderr, "--- captured stdout ---\n%s\n---\n", text().c_str());
  ::dup2(saved_, 1);
  ::close(saved_);
  std::error_code ec;
  std::filesystem::remove(file_, ec);
}

std::string StdoutCapture::text() {
  std::fflush(stdout);
  std::ifstream in(file_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace farwick::testing
