// Runs a program to its end as a real child process and keeps what it printed.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/local_services.hpp"

namespace farwick::testing {

struct ProgramRun {
  int exit_code = -1;  // -1: killed by a signal, or still running at the deadline
  std::string out;
  std::string err;
};

// Waits for a program started with capture_stdout and stderr to `err_file` to end.
inline ProgramRun finish_program(Child& child, const std::filesystem::path& err_file,
                                 std::chrono::seconds deadline = std::chrono::seconds(120)) {
  std::vector<std::string> lines;
  child.read_line_until([](const std::string&) { return false; }, deadline, &lines);  // to end of output
  wait_until([&] { return !child.running(); }, std::chrono::seconds(30));
  ProgramRun run;
  auto status = child.stop();
  if (status && WIFEXITED(*status)) run.exit_code = WEXITSTATUS(*status);
  for (const auto& l : lines) run.out += l + "\n";
  std::ifstream in(err_file);
  std::ostringstream err;
  err << in.rdbuf();
  run.err = err.str();
  return run;
}

inline ProgramRun run_program(const std::vector<std::string>& argv,
                              const std::map<std::string, std::optional<std::string>>& env,
                              const std::filesystem::path& err_file,
                              std::chrono::seconds deadline = std::chrono::seconds(120)) {
  std::filesystem::remove(err_file);
  ChildOptions o;
  o.argv = argv;
  o.env = env;
  o.capture_stdout = true;
  o.log_file = err_file.string();
  Child child(o);
  return finish_program(child, err_file, deadline);
}

// As run_program, with `input` as the program's standard input (a file, read to its end).
inline ProgramRun run_program_with_input(const std::vector<std::string>& argv,
                                         const std::map<std::string, std::optional<std::string>>& env,
                                         const std::filesystem::path& err_file, const std::string& input,
                                         std::chrono::seconds deadline = std::chrono::seconds(120)) {
  const auto in_file = std::filesystem::path(err_file).replace_extension(".in");
  std::ofstream(in_file, std::ios::binary) << input;
  const int fd = ::open(in_file.c_str(), O_RDONLY | O_CLOEXEC);
  std::filesystem::remove(err_file);
  ChildOptions o;
  o.argv = argv;
  o.env = env;
  o.capture_stdout = true;
  o.log_file = err_file.string();
  o.stdin_fd = fd;
  ProgramRun run;
  {
    Child child(o);
    run = finish_program(child, err_file, deadline);
  }
  if (fd >= 0) ::close(fd);
  return run;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace farwick::testing
