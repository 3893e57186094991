// Saves session.json or config.json over and over (generation first, first+1, ...) and reports
// each finished save on stdout with one write, so the test that kills it knows what was done.
// Bounded: it stops by itself after `count` saves.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "file_generations.hpp"
#include "state/config_store.hpp"
#include "state/paths.hpp"
#include "state/session_store.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  // "stale-session": a temporary file left by a killed process that had our pid is already there.
  const bool stale = std::strcmp(argv[1], "stale-session") == 0;
  const bool session = stale || std::strcmp(argv[1], "session") == 0;
  const unsigned long first = std::strtoul(argv[2], nullptr, 10);
  const unsigned long count = std::strtoul(argv[3], nullptr, 10);
  if (stale) {
    const auto folder = farwick::settings_folder();
    if (!folder) return 2;
    std::filesystem::create_directories(*folder);
    std::ofstream(*folder / (".session.json.tmp-" + std::to_string(::getpid()) + "-0")) << "{\"email\": \"half";
  }
  for (unsigned long gen = first; gen < first + count; ++gen) {
    if (session) {
      (void)farwick::save_session_to_disk(farwick::testing::session_generation(gen));
    } else {
      (void)farwick::save_config_to_disk(farwick::testing::config_generation(gen));
    }
    const std::string line = std::to_string(gen) + "\n";
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
  return 0;
}
