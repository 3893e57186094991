// What attaching a file costs the branch: the bytes farwick-remote writes (request bodies) per
// byte attached, for one 6 MiB file sent with `send --attach`, with end-to-end encryption on (goal
// at most 1.4) and off, side by side in one run, and the time from the first write's arrival at
// the stand-in to the last one's (the prompt, written after the files) on loopback. The
// Authentication emulator and the database stand-in run locally; no computer answers (the send
// ends at its one-second bound once everything is written).
//
//   farwick_bench_attach [MiB]   (default 6)
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "bench_util.hpp"
#include "crypto/account_key.hpp"
#include "crypto/account_key_file.hpp"
#include "support/child.hpp"
#include "support/local_services.hpp"

namespace farwick::bench {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Measured {
  double written = 0;  // request bodies, bytes
  double seconds = 0;
  int exit_code = -1;
};

Measured send_once(testing::AuthEmulator& auth, testing::DbStandin& db, const testing::TempDir& box,
                   const std::filesystem::path& file, bool encrypted, int round) {
  const std::string email = "bench-attach-" + std::to_string(round) + (encrypted ? "-e2e" : "-plain") + "@example.com";
  const std::string uid = auth.create_account(email, "bench-pw");
  const auto token = auth.sign_in(email, "bench-pw").id_token;
  const json presence{{"hostname", "box"}, {"status", "idle"}, {"lastSeen", 1},
                      {"features", {{"attachments", true}, {"changes", true}}}};
  testing::http_request("PUT", db.url() + "/sessions/" + uid + "/_computers/comp1.json?auth=" + token, presence.dump());
  const auto home = box.path() / ("home-" + std::to_string(round) + (encrypted ? "-e2e" : "-plain"));
  std::filesystem::create_directories(home / ".config" / "farwick");
  if (encrypted) (void)save_account_key(home / ".config" / "farwick", uid, make_account_key().value());
  db.clear_requests();
  testing::ChildOptions o;
  o.argv = {FARWICK_REMOTE_BINARY, "send", "--computer", "comp1", "--timeout", "1", "--attach", file.string(), "Look at this."};
  o.env = {{"HOME", home.string()},
           {"XDG_CONFIG_HOME", std::nullopt},
           {"FARWICK_REMOTE_ENV", ""},
           {"FIREBASE_AUTH_EMULATOR_HOST", auth.host_port()},
           {"FARWICK_REMOTE_API_KEY", testing::AuthEmulator::kApiKey},
           {"FARWICK_REMOTE_DB_URL", db.url()},
           {"FARWICK_REMOTE_EMAIL", email},
           {"FARWICK_REMOTE_PASSWORD", "bench-pw"}};
  o.log_file = (box.path() / "remote.err").string();
  testing::Child remote(o);
  while (remote.running()) std::this_thread::sleep_for(5ms);
  Measured m;
  const auto status = remote.stop();
  m.exit_code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  // From the first write's arrival to the last one's: the files and the prompt.
  double first = -1, last = -1;
  for (const auto& r : db.requests()) {
    if (r["method"] == "GET" || !r["body"].is_string()) continue;
    m.written += static_cast<double>(r["body"].get<std::string>().size());
    const double at = r["time_ms"].get<double>();
    if (first < 0) first = at;
    last = at;
  }
  m.seconds = (last - first) / 1000.0;
  return m;
}

}  // namespace
}  // namespace farwick::bench

int main(int argc, char** argv) {
  using namespace farwick;
  using namespace farwick::bench;
  const long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 6;
  farwick::testing::AuthEmulator auth;
  farwick::testing::DbStandin db;
  farwick::testing::TempDir box("farwick-bench-attach-");
  const auto file = box.path() / "photo.jpg";
  {
    // A photo does not compress: random bytes behind a JPEG's first marker.
    std::mt19937_64 random(42);
    std::string bytes("\xff\xd8\xff\xe0", 4);
    while (bytes.size() < static_cast<std::size_t>(mib) * 1024 * 1024) bytes.push_back(static_cast<char>(random()));
    std::ofstream(file, std::ios::binary) << bytes;
  }
  const double attached = static_cast<double>(std::filesystem::file_size(file));
  std::vector<std::vector<std::string>> rows;
  for (int round = 0; round < 3; ++round) {
    for (bool encrypted : {true, false}) {
      const Measured m = send_once(auth, db, box, file, encrypted, round);
      rows.push_back({encrypted ? "on" : "off", std::to_string(round + 1), fmt_bytes(attached), fmt_bytes(m.written),
                      fmt(m.written / attached, 3), fmt(m.seconds, 2) + " s", std::to_string(m.exit_code)});
    }
  }
  print_table("bytes written to the branch per attached byte (farwick-remote send --attach)",
              {"encryption", "round", "attached", "written", "per byte", "writes took", "exit"}, rows);
  return 0;
}
