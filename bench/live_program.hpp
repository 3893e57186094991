// The real program for the live benchmarks: an account signed up at the emulator, a HOME holding
// its settings and saved session, and `farwick` started there until it is signed in and on.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/local_services.hpp"

namespace farwick::bench {

std::string slurp(const std::filesystem::path& p);
long long wall_ms();  // the system clock, as the stand-in stamps its requests

struct Profile {
  testing::TempDir dir{"farwick-bench-home-"};
  std::string email, uid;
  testing::SignIn tokens;

  Profile(testing::AuthEmulator& auth, const testing::DbStandin& db, const std::string& name);
  std::filesystem::path home() const { return dir.path() / "home"; }
  std::filesystem::path settings() const { return home() / ".config" / "farwick"; }
};

std::unique_ptr<testing::Child> start_farwick(const Profile& p, const testing::AuthEmulator& auth,
                                              std::vector<std::string> args,
                                              std::map<std::string, std::optional<std::string>> env,
                                              const std::filesystem::path& log,
                                              const std::string& program = FARWICK_BINARY);

// Signed in (the restore line) and switched on (a heartbeat of this user reached the stand-in).
bool wait_ready(testing::DbStandin& db, const Profile& p, const std::filesystem::path& log, testing::Child& child);

}  // namespace farwick::bench
