// farwick-remote as a program against the Authentication emulator and the database stand-in on
// loopback: a fresh account per test, the program run to its end or left running, and the real
// farwick relaying with a CLI double when a test starts it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>

#include "firstrun/program_run.hpp"
#include "state/app_config.hpp"
#include "state/session_store.hpp"
#include "support/relay_suite.hpp"
#include "support/sandbox.hpp"

namespace farwick::testing {

class RemoteProgramSuite : public LocalServicesSuite {
 protected:
  using Env = std::map<std::string, std::optional<std::string>>;
  static constexpr const char* kPassword = "remote-pw";

  // An account of its own per test, so an emulator shared with other suites needs no clearing.
  void SetUp() override {
    static int serial = 0;
    email = "remote-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + "@example.com";
    db->reset();
    uid = auth->create_account(email, kPassword);
  }
  void TearDown() override { relay.reset(); }

  // What a user of the hosted services would set, pointed at the local ones; never the demo's file.
  Env remote_env() const {
    return {{"HOME", box.home().string()},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"FARWICK_REMOTE_ENV", ""},
            {"FIREBASE_AUTH_EMULATOR_HOST", auth->host_port()},
            {"FARWICK_REMOTE_API_KEY", AuthEmulator::kApiKey},
            {"FARWICK_REMOTE_DB_URL", db->url()},
            {"FARWICK_REMOTE_EMAIL", email},
            {"FARWICK_REMOTE_PASSWORD", kPassword}};
  }
  ProgramRun remote(const std::vector<std::string>& args, const Env& changes = {}) {
    std::vector<std::string> argv = {FARWICK_REMOTE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    Env env = remote_env();
    for (const auto& [k, v] : changes) env[k] = v;
    return run_program(argv, env, box.root() / "remote.err");
  }
  // farwick-remote left running; finish_program waits for its end. stdin: `stdin_fd` (a
  // terminal) or a pipe, never the test's own.
  std::unique_ptr<Child> start_remote(const std::vector<std::string>& args, const std::filesystem::path& err_file,
                                      int stdin_fd = -1) {
    std::filesystem::remove(err_file);
    ChildOptions o;
    o.argv = {FARWICK_REMOTE_BINARY};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = remote_env();
    o.capture_stdout = true;
    o.log_file = err_file.string();
    o.stdin_pipe = stdin_fd < 0;
    o.stdin_fd = stdin_fd;
    return std::make_unique<Child>(o);
  }
  std::string err_of(const std::filesystem::path& err_file) const { return box.read(err_file).value_or(""); }
  bool err_says(const std::filesystem::path& err_file, const std::string& part,
                std::chrono::seconds within = std::chrono::seconds(60)) {
    return wait_until([&] { return contains(err_of(err_file), part); }, within);
  }

  // The relay (farwick headless) with a shell script `cli_body` as its claude CLI.
  void start_relay(const std::string& cli_body, const Env& cli_env = {}) {
    const auto cli = box.root() / "claude";
    box.write(cli, "#!/bin/sh\n" + cli_body + "\n", 0755);
    std::filesystem::create_directories(box.root() / "work");
    box.write(box.settings() / "config.json",
              config_file_text(AppConfig{(box.root() / "work").string(), cli.string(), AuthEmulator::kApiKey, db->url()}));
    auto s = auth->sign_in(email, kPassword);
    EXPECT_TRUE(save_session_to_disk(SavedSession{email, s.local_id, s.refresh_token}));
    ChildOptions o;
    o.argv = {FARWICK_BINARY, "--headless", "--autostart"};
    o.env = {{"HOME", box.home().string()},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"FIREBASE_AUTH_EMULATOR_HOST", auth->host_port()},
             {"FARWICK_HEARTBEAT_INTERVAL_MS", "300"}};
    for (const auto& [k, v] : cli_env) o.env[k] = v;
    o.log_file = (box.root() / "farwick.log").string();
    relay = std::make_unique<Child>(o);
  }
  // The relay with tests/support/claude_double.py as its CLI and its knobs; each run is logged.
  void start_relay_with_double(Env knobs) {
    knobs["CLAUDE_DOUBLE_LOG"] = double_log().string();
    start_relay("exec python3 '" + (source_dir() / "tests/support/claude_double.py").string() + "' \"$@\"", knobs);
  }
  std::filesystem::path double_log() const { return box.root() / "double.log"; }
  std::vector<nlohmann::json> double_runs() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(double_log());
    for (std::string line; std::getline(in, line);) {
      if (auto j = nlohmann::json::parse(line, nullptr, false); !j.is_discarded()) out.push_back(j);
    }
    return out;
  }

  nlohmann::json branch() {
    nlohmann::json data = db->get_data();
    if (!data.is_object() || !data.contains("sessions") || !data["sessions"].contains(uid)) return nullptr;
    return data["sessions"][uid];
  }
  // Writes below the branch as a signed-in client of the account does (REST, with its token).
  void write(const std::string& method, const std::string& path, const nlohmann::json& value) {
    if (token.empty()) token = auth->sign_in(email, kPassword).id_token;
    const std::string node = path.empty() ? uid : uid + "/" + path;
    auto reply = http_request(method, db->url() + "/sessions/" + node + ".json?auth=" + token, value.dump());
    ASSERT_EQ(reply.status, 200) << method << " " << path << ": " << reply.body << reply.error;
  }

  static std::string conversation_named_in(const std::string& err) {
    std::smatch m;
    return std::regex_search(err, m, std::regex("conversation (\\S+) \\(continue")) ? m[1].str() : std::string();
  }

  Sandbox box;
  std::string email, uid, token;
  std::unique_ptr<Child> relay;
};

}  // namespace farwick::testing
