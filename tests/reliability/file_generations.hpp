// The contents the file saver writes, numbered: the helper and the test compute them alike, so
// the test can tell exactly which save a file holds. Sizes vary, so a torn write cannot pass.
#pragma once

#include <string>

#include "state/app_config.hpp"
#include "state/session_store.hpp"

namespace farwick::testing {

inline std::string filler(unsigned long gen, std::size_t size) {
  return std::string(size, static_cast<char>('a' + gen % 26));
}

inline SavedSession session_generation(unsigned long gen) {
  return SavedSession{"user" + std::to_string(gen) + "@example.com", "uid-" + std::to_string(gen),
                      "rt-" + std::to_string(gen) + "-" + filler(gen, (gen * 37) % 3000)};
}

inline AppConfig config_generation(unsigned long gen) {
  return AppConfig{"/home/w" + std::to_string(gen) + "/" + filler(gen, (gen * 53) % 2000),
                   "/usr/bin/claude-" + std::to_string(gen), "key-" + std::to_string(gen),
                   "http://127.0.0.1:" + std::to_string(1000 + gen % 60000)};
}

}  // namespace farwick::testing
