// Test scaffolding: a private home folder, running coroutines to completion, capturing stdout.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/async.hpp"

namespace farwick::testing {

// A fresh temporary folder used as HOME (and no XDG_CONFIG_HOME), removed afterwards.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path settings() const { return home() / ".config" / "farwick"; }
  void write(const std::filesystem::path& p, const std::string& bytes, unsigned mode = 0644) const;
  std::optional<std::string> read(const std::filesystem::path& p) const;

 private:
  std::filesystem::path root_;
  std::optional<std::string> old_home_, old_xdg_;
};

// Runs a task on a pool of `threads` threads and returns its value; fails the test (and returns
// nothing) when it does not finish within the deadline.
template <class T>
std::optional<T> run_task(std::function<Task<T>()> make, std::chrono::seconds deadline = std::chrono::seconds(60),
                          unsigned threads = 2);
void run_void_task(std::function<Task<>()> make, std::chrono::seconds deadline = std::chrono::seconds(60),
                   unsigned threads = 2);

// Everything written to stdout (fd 1) while it lives.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::string text();  // what has been written so far

 private:
  int saved_ = -1;
  std::filesystem::path file_;
};

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace farwick::testing

#include "support/sandbox_impl.hpp"
