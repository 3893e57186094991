#include "live_program.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "state/app_config.hpp"
#include "state/session_store.hpp"

namespace farwick::bench {

using namespace std::chrono_literals;
using testing::AuthEmulator;
using testing::Child;
using testing::ChildOptions;
using testing::DbStandin;

// A file that cannot be opened gives an empty string, so wait_ready can poll a log that does not
// exist yet.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

long long wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Profile::Profile(AuthEmulator& auth, const DbStandin& db, const std::string& name) {
    email = name + "@bench.example";
    uid = auth.create_account(email, "bench-password");
    tokens = auth.sign_in(email, "bench-password");
    const auto claude = dir.write("home/.local/bin/claude", "#!/bin/sh\necho answered\n");
    // The stub is a shell script and needs the execute bit before it can be run by path.
    std::filesystem::permissions(claude, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(home() / "work");
    dir.write("home/.config/farwick/config.json",
              config_file_text(AppConfig{(home() / "work").string(), claude.string(), AuthEmulator::kApiKey, db.url()}));
    const auto session = dir.write("home/.config/farwick/session.json",
                                   session_file_text(SavedSession{email, uid, tokens.refresh_token}));
    ::chmod(session.c_str(), 0600);
}

std::unique_ptr<Child> start_farwick(const Profile& p, const AuthEmulator& auth, std::vector<std::string> args,
                                     std::map<std::string, std::optional<std::string>> env,
                                     const std::filesystem::path& log, const std::string& program) {
  ChildOptions o;
  o.argv = {program};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // emplace leaves an existing key alone, so a value the caller put in env wins over these
  // defaults.
  env.emplace("HOME", p.home().string());
  env.emplace("XDG_CONFIG_HOME", std::nullopt);
  env.emplace("DISPLAY", std::nullopt);
  env.emplace("WAYLAND_DISPLAY", std::nullopt);
  env.emplace("FIREBASE_AUTH_EMULATOR_HOST", auth.host_port());
  o.env = std::move(env);
  o.log_file = log.string();  // stdout too: nothing has to read a pipe while we measure
  return std::make_unique<Child>(std::move(o));
}

bool wait_ready(DbStandin& db, const Profile& p, const std::filesystem::path& log, Child& child) {
  // A child that exits also ends the wait, so a failed start is reported at once instead of after
  // 60 seconds. The second running() check tells the two outcomes apart.
  if (!testing::wait_until([&] { return slurp(log).find("[autostart] Session restored") != std::string::npos ||
                                        !child.running(); },
                           60s) ||
      !child.running()) {
    std::cerr << "farwick did not restore its session; its log:\n" << slurp(log) << "\n";
    return false;
  }
  return testing::wait_until(
      [&] {
        // Until a heartbeat has arrived this is not an object, which simply means another poll.
        auto hb = db.get_data()["sessions"][p.uid]["_heartbeat"];
        return hb.is_object() && hb["status"] == "idle";
      },
      30s);
}

}  // namespace farwick::bench
